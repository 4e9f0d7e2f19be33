// Calls of the metadata database's stored procedures over a JDBC connection.
//
// One call: prepare it on the connection, bind every value by its parameter name as
// text, execute, read the first result (when it is a reader), close the statement.
// Values are always bound, never pasted into the statement. The statement is closed
// on every path, also when a step fails.
//
// Text form of a bound value: text unchanged, integers in decimal, booleans "True" or
// "False", no value "None", a structured value as its JSON text (see velmora/json.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::metadata {
namespace py = pybind11;

enum class Getter { String, Int, Boolean };

// One named parameter of a call ("@fntid" and its value).
struct Param {
  std::string name;
  py::object value;
  bool json = false;  // bind the JSON text of the value
};

inline Param arg(std::string name, py::object value) {
  return Param{std::move(name), std::move(value), false};
}
inline Param json_arg(std::string name, py::object value) {
  return Param{std::move(name), std::move(value), true};
}

// A column of a result row: the key it gets in a record, its label, its getter.
struct Field {
  const char* key;
  const char* label;
  Getter getter;
};

std::string text_form(py::handle value);
std::string bound_text(const Param& p);

// "dbo.proc @a=1, @b=x": the readable form of a call, for the methods that print it.
std::string render_call(std::string_view proc, const std::vector<Param>& params);

// One statement, prepared and bound; closed at the latest when the object goes away.
class Call {
 public:
  // "{call <proc>(?, ...)}" with each value bound by its parameter name.
  Call(py::handle con, std::string_view proc, const std::vector<Param>& params);
  // A plain query with positional markers, each value bound in order.
  static Call query(py::handle con, std::string_view sql, const std::vector<py::object>& values);

  Call(Call&& other) noexcept : stmt_(std::move(other.stmt_)), name_(std::move(other.name_)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  Call& operator=(Call&&) = delete;
  ~Call();

  // The driver's flag: true when the first result is a result set.
  bool execute();
  // The first result as a result set; fails when it is not one.
  py::object result_set();
  void close();

 private:
  Call(py::object stmt, std::string name) : stmt_(std::move(stmt)), name_(std::move(name)) {}
  py::object stmt_;
  std::string name_;
};

// Reads one column of the current row with its getter: getString gives text or None,
// getInt 0 for NULL, getBoolean false for NULL.
py::object read_field(py::handle rs, const char* label, Getter getter);

// The record of the current row: a dict, keys in the order of `fields`.
py::dict read_record(py::handle rs, const std::vector<Field>& fields);

// One record per row of the result set.
py::list read_records(py::handle rs, const std::vector<Field>& fields);

// The single-record and single-value reads of an executed call: a new record (value)
// per row, the last one kept; the statement is closed, and without a row the read
// then fails naming `what` (see fail_no_row).
py::dict last_record(Call& call, const std::vector<Field>& fields, std::string_view what);
py::object last_value(Call& call, const char* label, Getter getter, std::string_view what);

// Readers and writers that need nothing between the steps.
py::list list_call(py::handle con, std::string_view proc, const std::vector<Param>& params,
                   const std::vector<Field>& fields);
// The record of the last row; fails after closing when there is no row, naming
// `what` (the procedure when not given).
py::dict record_call(py::handle con, std::string_view proc, const std::vector<Param>& params,
                     const std::vector<Field>& fields, std::string_view what = {});
// The value of the last row; fails after closing when there is no row, naming `what`
// (the procedure when not given).
py::object scalar_call(py::handle con, std::string_view proc, const std::vector<Param>& params,
                       const char* label, Getter getter, std::string_view what = {});
// Executes and closes; returns the execute flag.
bool write_call(py::handle con, std::string_view proc, const std::vector<Param>& params);
// Executes, prints the execute flag (print_flag), closes: the writers that show it.
void flagged_write_call(py::handle con, std::string_view proc, const std::vector<Param>& params);

// Prints the flag that execute returned on a line of its own ("True" or "False"), for
// the methods that show it.
void print_flag(bool flag);

// The failure of a single-value read whose result has no row.
[[noreturn]] void fail_no_row(std::string_view what);

}  // namespace velmora::metadata
