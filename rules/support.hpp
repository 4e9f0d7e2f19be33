// What the rules of the rule engine share: the configuration frames, the column
// lists and parameters of a rule, the one query that gathers a rule's failing ids and
// number parsing of configured parameters. Scoped session settings, column types and
// folder removal come from the Spark face (velmora/spark.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/records.hpp"
#include "velmora/spark.hpp"

namespace velmora::rules {
namespace py = pybind11;
using spark::Col;
using spark::DataFrame;
using spark::F;
using velmora::records_frame;

// A null literal of text type (a missing parameter), or the text itself.
Col text_lit(const py::object& value);

// Fails unless `pass` is true: a null test fails.
inline Col fails_unless(const Col& pass) { return !F("coalesce", pass, spark::lit(false)); }

// `value` as a generated column (one row per row): expressions that read it stay above
// it, so it is computed once per row. A plain projection would be inlined into every
// expression that reads a field of it (a filter among them) and computed again there.
inline Col generated(const Col& value) { return F("explode", F("array", value)); }

// The rows of a configuration frame (att_df, schema_df), collected once per frame
// object: the frames are small, never change, and each collection is a Spark job.
// The memory of a frame's rows goes with the frame.
py::list config_rows(py::handle frame);

// Fails with Spark's own error when `frame` lacks one of `columns`.
void require_columns(py::handle frame, std::initializer_list<const char*> columns);

// The column names a rule lists: the Columnnames of every att_df row whose
// File_Attribute_Name is `rule`, split at "," and trimmed, empty pieces dropped, in
// row order and text order.
std::vector<std::string> listed_columns(py::handle att_df, const char* rule);

// The names of `listed` that `strings` holds (exact text), in order; duplicates kept
// unless `unique`.
std::vector<std::string> checked_columns(const std::vector<std::string>& listed,
                                         py::handle strings, bool unique);

// Expected_Columnname -> the values of `params`, from every row of schema_df (the last
// row of a name wins). Rows without a name are skipped: no rule can look them up.
struct ParamTable {
  std::vector<std::string> order;  // names in order of first appearance
  std::unordered_map<std::string, std::vector<py::object>> values;
  // The value of param `i` for `name`, or None.
  py::object get(const std::string& name, std::size_t i) const;
  // {name: value of param i} in order, as Python prints a dictionary.
  py::dict as_dict(std::size_t i) const;
};
ParamTable column_params(py::handle schema_df, const std::vector<const char*>& params);

// One Spark job over `data`: for each condition (true = the row fails), the `id`
// values of the failing rows, as Python lists. Only failing rows leave Spark; a null
// condition counts as passing.
std::vector<py::list> failing_ids(const DataFrame& data, const std::vector<Col>& fails);

// A RuleFailureMap from parallel names and id lists: only non-empty lists, first
// occurrence of a name kept.
py::dict failure_map(const std::vector<std::string>& names, const std::vector<py::list>& ids);

// A configured whole number as Spark reads text as an integer: surrounding blanks
// ignored, an optional sign, digits, a fraction that is cut off; anything else (or
// an overflow) is no number. Integers pass through; None and other values are none.
std::optional<long long> whole_number(const py::handle& value);

// Whether a text is a decimal number (optional sign, digits with an optional
// fraction, optional exponent, surrounding blanks allowed), and its literal: a
// 64-bit integer literal when it is whole and fits, else a double literal.
bool is_number_text(const py::handle& value);
Col number_lit(const py::handle& value);
// The same test as a Spark condition on a text column.
Col is_number_col(const Col& text);
extern const char* const kNumberPattern;

// How many tasks the session runs at once (at least one): the number of partitions
// the rules' own shuffles use, instead of the shuffle's default.
long long parallelism(const py::object& session);

// A frame without columns and without rows, made in the JVM alone.
py::object no_columns_frame(const py::object& session);

// `frame` sent whole to every task of a join when it holds few rows (`rows` of them).
DataFrame broadcast_when_few(const DataFrame& frame, long long rows);

// Spark helpers of the shared layer that the rules use unqualified.
using spark::column_type;
using spark::HeldFrames;
using spark::ColumnType;
using spark::is_numeric_type;
using spark::is_text_type;
using spark::LenientTimeParsing;
using spark::remove_folder;
using spark::ScopedConf;

}  // namespace velmora::rules
