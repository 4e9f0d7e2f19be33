/*
 * Carries out database calls by driving a JDBC connection through its Python objects: a Call
 * prepares the statement and binds its values, execute runs it, and the readers step through the
 * result set with next(). The helpers at the end chain these steps and differ in what they keep:
 * the rows, the last row, one value of it, or just the execute flag. Rows are read into Python
 * objects before close, because closing a JDBC statement also closes its result set. When a step
 * throws, the Call's destructor does the closing.
 */
#include "proccall.hpp"

#include "velmora/python.hpp"
#include "velmora/json.hpp"

namespace velmora::metadata {

std::string text_form(py::handle value) {
  PyObject* p = value.ptr();
  if (p == Py_None) return "None";
  // Booleans are tested before PyLong_Check because Python's bool is a subclass of int: True would
  // otherwise come out as "1".
  if (p == Py_True) return "True";
  if (p == Py_False) return "False";
  if (PyUnicode_Check(p)) return value.cast<std::string>();
  if (PyLong_Check(p)) {
    // int's own repr gives the digits for subclasses too, so an IntEnum member of value 3 becomes
    // "3" and not its member name.
    return py::reinterpret_steal<py::str>(PyLong_Type.tp_repr(p)).cast<std::string>();
  }
  return py::str(value).cast<std::string>();
}

std::string bound_text(const Param& p) {
  return p.json ? to_json(p.value) : text_form(p.value);
}

std::string render_call(std::string_view proc, const std::vector<Param>& params) {
  std::string out(proc);
  for (std::size_t i = 0; i < params.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += params[i].name;
    out += '=';
    out += bound_text(params[i]);
  }
  return out;
}

namespace {

// Two markers give "{call dbo.p(?, ?)}", none gives "{call dbo.p()}".
py::object prepare_call(py::handle con, std::string_view proc, std::size_t markers) {
  std::string sql = "{call " + std::string(proc) + "(";
  for (std::size_t i = 0; i < markers; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")}";
  return con.attr("prepareCall")(sql);
}

}  // namespace

// Delegates to the private constructor first, so the object is whole before any value
// is bound: a value that cannot be formed or bound still closes the statement.
Call::Call(py::handle con, std::string_view proc, const std::vector<Param>& params)
    : Call(prepare_call(con, proc, params.size()), std::string(proc)) {
  // render_call uses bound_text as well, so a printed call shows the text that is bound here. None
  // is bound as the text "None", not as SQL NULL.
  for (const auto& p : params) {
    stmt_.attr("setString")(p.name, bound_text(p));
  }
}

Call Call::query(py::handle con, std::string_view sql, const std::vector<py::object>& values) {
  Call call(con.attr("prepareCall")(std::string(sql)), std::string(sql));
  // JDBC counts markers from 1.
  int index = 1;
  for (const auto& v : values) call.stmt_.attr("setString")(index++, text_form(v));
  return call;
}

Call::~Call() {
  // Empty after close() or a move, so there is nothing left to close.
  if (!stmt_) return;
  try {
    close();
  } catch (...) {
    // A failure of the call itself is already on its way to the caller; a failing
    // close must not replace it.
  }
}

bool Call::execute() { return stmt_.attr("execute")().cast<bool>(); }

py::object Call::result_set() {
  py::object rs = stmt_.attr("getResultSet")();
  if (rs.is_none()) {
    throw std::runtime_error(name_ + ": the first result of the call is not a result set");
  }
  return rs;
}

void Call::close() {
  // The member is emptied before the driver's close runs: if that throws, the destructor does not
  // try again, and a second close() does nothing.
  py::object stmt = std::move(stmt_);
  stmt_ = py::object();
  if (stmt) stmt.attr("close")();
}

py::object read_field(py::handle rs, const char* label, Getter getter) {
  switch (getter) {
    case Getter::String: return rs.attr("getString")(label);
    case Getter::Int: return rs.attr("getInt")(label);
    case Getter::Boolean: return rs.attr("getBoolean")(label);
  }
  throw std::logic_error("unknown getter");
}

py::dict read_record(py::handle rs, const std::vector<Field>& fields) {
  py::dict record;
  for (const auto& f : fields) record[f.key] = read_field(rs, f.label, f.getter);
  return record;
}

py::list read_records(py::handle rs, const std::vector<Field>& fields) {
  py::list rows;
  while (rs.attr("next")().cast<bool>()) rows.append(read_record(rs, fields));
  return rows;
}

py::dict last_record(Call& call, const std::vector<Field>& fields, std::string_view what) {
  py::object rs = call.result_set();
  py::object last;
  while (rs.attr("next")().cast<bool>()) last = read_record(rs, fields);
  call.close();
  if (!last) fail_no_row(what);
  return py::reinterpret_borrow<py::dict>(last);
}

py::object last_value(Call& call, const char* label, Getter getter, std::string_view what) {
  py::object rs = call.result_set();
  // A null handle means that no row was read. A NULL text column gives Python's None instead,
  // which passes the check below and is returned. Values 3 and then 5 give 5.
  py::object last;
  while (rs.attr("next")().cast<bool>()) last = read_field(rs, label, getter);
  call.close();
  if (!last) fail_no_row(what);
  return last;
}

void print_flag(bool flag) { velmora::print(py::bool_(flag)); }

[[noreturn]] void fail_no_row(std::string_view what) {
  throw py::value_error(std::string(what) + " returned no row, so there is no value to read");
}

py::list list_call(py::handle con, std::string_view proc, const std::vector<Param>& params,
                   const std::vector<Field>& fields) {
  Call call(con, proc, params);
  call.execute();
  // No row gives an empty list here, where the last-row reads fail.
  py::list rows = read_records(call.result_set(), fields);
  call.close();
  return rows;
}

py::dict record_call(py::handle con, std::string_view proc, const std::vector<Param>& params,
                     const std::vector<Field>& fields, std::string_view what) {
  Call call(con, proc, params);
  call.execute();
  return last_record(call, fields, what.empty() ? proc : what);
}

py::object scalar_call(py::handle con, std::string_view proc, const std::vector<Param>& params,
                       const char* label, Getter getter, std::string_view what) {
  Call call(con, proc, params);
  call.execute();
  return last_value(call, label, getter, what.empty() ? proc : what);
}

bool write_call(py::handle con, std::string_view proc, const std::vector<Param>& params) {
  Call call(con, proc, params);
  // False means that the first result is not a result set, not that the call failed.
  bool flag = call.execute();
  call.close();
  return flag;
}

void flagged_write_call(py::handle con, std::string_view proc, const std::vector<Param>& params) {
  Call call(con, proc, params);
  print_flag(call.execute());
  call.close();
}

}  // namespace velmora::metadata
