/*
 * Turns configuration frames into C++ lists and lookup tables, and failure conditions into lists
 * of row ids. Configuration flows through config_rows, which keeps a frame's collected rows while
 * the frame lives; listed_columns and column_params check the needed columns first and then read
 * those rows. On the data side, failing_ids runs its conditions in one Spark query and failure_map
 * pairs the resulting lists with names by position, so both need the same order. The number
 * helpers judge and convert configured values on the driver, while is_number_col builds a number
 * test for Spark to run.
 */
#include "support.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <regex>
#include <unordered_set>

#include "velmora/python.hpp"
#include "velmora/json.hpp"

namespace velmora::rules {

using spark::col;
using spark::lit;

namespace {

std::string trimmed(std::string_view s) {
  // Spark trims every character up to the blank (controls included) when it reads
  // text as a number; names are trimmed of the same.
  auto blank = [](unsigned char c) { return c <= ' '; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Takes a fraction but no exponent: "12.", "12.5" and ".5" match, "1e3" does not.
const std::regex& whole_pattern() {
  static const std::regex re(R"(^[+-]?(\d+(\.\d*)?|\.\d+)$)");
  return re;
}

const std::regex& number_pattern() {
  static const std::regex re(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  return re;
}

}  // namespace

// The Java form of number_pattern(), surrounding blanks allowed. Every quantifier is
// possessive, so a value is read once: no part can begin with a character the part
// before it takes, and giving one back never makes a match. (With plain quantifiers
// the digits before the point were split every way between \d+ and \d* before a
// text of digits and a letter was refused, a time that grows with the square of the
// digits.)
const char* const kNumberPattern =
    R"(^\s*+[+-]?+(?:\d++(?:\.\d*+)?+|\.\d++)(?:[eE][+-]?+\d++)?+\s*+$)";

// The cast gives a null the string type, so it compares with text columns like the other literals
// do.
Col text_lit(const py::object& value) {
  if (value.is_none()) return lit(py::none()).cast("string");
  return lit(py::str(value));
}

// The returned list is the remembered one, not a copy, so callers must not change it.
py::list config_rows(py::handle frame) {
  struct Entry {
    py::object ref;  // a weak reference to the frame, whose callback forgets it
    py::list rows;
  };
  // Allocated and never deleted, so no Python reference is released by a static destructor after
  // the interpreter has shut down.
  static auto* memo = new std::unordered_map<PyObject*, Entry>();
  if (auto it = memo->find(frame.ptr()); it != memo->end()) return it->second.rows;
  py::list rows = frame.attr("collect")();
  PyObject* key = frame.ptr();
  try {
    // The key is a bare address that owns nothing. The entry must go when the frame dies, or a new
    // frame at the same address would be given the old rows.
    py::cpp_function forget([key](py::handle) { memo->erase(key); });
    memo->emplace(key, Entry{py::weakref(frame, forget), rows});
  } catch (py::error_already_set&) {
    // A frame that cannot be referenced weakly is simply collected every time.
  }
  return rows;
}

void require_columns(py::handle frame, std::initializer_list<const char*> columns) {
  auto names = frame.attr("columns");
  for (const char* c : columns) {
    if (!names.contains(py::str(c))) frame.attr("select")(c);  // Spark's unresolved-column error
  }
}

// Keeps the configured order and repeats, and skips empty names: "a, b,,a" gives a, b, a.
std::vector<std::string> listed_columns(py::handle att_df, const char* rule) {
  require_columns(att_df, {"File_Attribute_Name", "Columnnames"});
  std::vector<std::string> names;
  py::str wanted(rule);
  for (auto row : config_rows(att_df)) {
    if (!row.attr("__getitem__")("File_Attribute_Name").equal(wanted)) continue;
    py::object text = row.attr("__getitem__")("Columnnames");
    if (text.is_none()) continue;
    std::string all = py::str(text).cast<std::string>();
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      std::string name = trimmed(std::string_view(all).substr(start, comma - start));
      if (!name.empty()) names.push_back(std::move(name));
      start = comma + 1;
    }
  }
  return names;
}

// The order comes from the listed names, not from strings. Listed a, b, a with strings [b, a]
// gives a, b when unique is set and a, b, a otherwise.
std::vector<std::string> checked_columns(const std::vector<std::string>& listed,
                                         py::handle strings, bool unique) {
  std::unordered_set<std::string> wanted;
  for (auto item : strings) {
    if (py::isinstance<py::str>(item)) wanted.insert(item.cast<std::string>());
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& name : listed) {
    if (!wanted.count(name)) continue;
    if (unique && !seen.insert(name).second) continue;
    out.push_back(name);
  }
  return out;
}

py::object ParamTable::get(const std::string& name, std::size_t i) const {
  auto it = values.find(name);
  if (it == values.end()) return py::none();
  return it->second.at(i);
}

py::dict ParamTable::as_dict(std::size_t i) const {
  py::dict d;
  for (const auto& name : order) d[py::str(name)] = values.at(name).at(i);
  return d;
}

// Each name maps to its values in the order of params, which is the index that get and as_dict
// take. When a name comes twice, the last row's values win but its first place in the order stays.
ParamTable column_params(py::handle schema_df, const std::vector<const char*>& params) {
  require_columns(schema_df, {"Expected_Columnname"});
  for (const char* p : params) require_columns(schema_df, {p});
  ParamTable table;
  for (auto row : config_rows(schema_df)) {
    py::object name = row.attr("__getitem__")("Expected_Columnname");
    if (name.is_none()) continue;
    std::string key = py::str(name).cast<std::string>();
    std::vector<py::object> values;
    for (const char* p : params) values.push_back(row.attr("__getitem__")(p));
    if (!table.values.count(key)) table.order.push_back(key);
    table.values[key] = std::move(values);
  }
  return table;
}

std::vector<py::list> failing_ids(const DataFrame& data, const std::vector<Col>& fails) {
  std::vector<py::list> out;
  // Without conditions there is nothing to filter on, so no Spark job is started.
  if (fails.empty()) return out;
  std::vector<Col> cols{col("id").alias("id")};
  std::vector<std::string> names;
  Col any;
  for (std::size_t i = 0; i < fails.size(); ++i) {
    names.push_back("__fails_" + std::to_string(i));
    // A condition that is null for a row counts as not failing. Numbered aliases keep two
    // conditions on the same column apart.
    cols.push_back(F("coalesce", fails[i], lit(false)).alias(names.back()));
    any = i == 0 ? col(names.back()) : (any || col(names.back()));
  }
  // Only rows failing at least one condition reach the driver, in a single action. If id 7 fails
  // the first condition and id 9 both, the lists are [7, 9] and [9].
  py::object table = data.select(cols).where(any).py().attr("toArrow")();
  py::object ids = table.attr("column")("id");
  py::handle filter = cached_attr("pyarrow.compute", "filter");
  for (const auto& name : names) {
    out.push_back(filter(ids, table.attr("column")(name)).attr("to_pylist")());
  }
  return out;
}

py::dict failure_map(const std::vector<std::string>& names, const std::vector<py::list>& ids) {
  py::dict result;
  for (std::size_t i = 0; i < names.size(); ++i) {
    py::str key(names[i]);
    // The first non-empty list for a repeated name is kept, and later ones are ignored.
    if (ids[i].empty() || result.contains(key)) continue;
    result[key] = ids[i];
  }
  return result;
}

std::optional<long long> whole_number(const py::handle& value) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<py::int_>(value)) {
    try {
      return value.cast<long long>();
    } catch (const py::cast_error&) {
      return std::nullopt;
    }
  }
  if (py::isinstance<py::float_>(value)) {
    double d = value.cast<double>();
    // LLONG_MAX rounds up to 2^63 as a double, so the comparison must be strict or the cast could
    // overflow. NaN fails both comparisons and is refused here as well.
    if (!(d > static_cast<double>(LLONG_MIN) && d < static_cast<double>(LLONG_MAX))) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (!py::isinstance<py::str>(value)) return std::nullopt;
  std::string text = trimmed(value.cast<std::string>());
  if (!std::regex_match(text, whole_pattern())) return std::nullopt;
  bool negative = text[0] == '-';
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  // Stops at the point, so the fraction is cut off, not rounded: "12.9" gives 12 and ".5" gives 0.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    if (magnitude > limit) return std::nullopt;
  }
  // 2^63 has no positive long long to negate, so the lowest value is returned directly.
  if (negative) return magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

bool is_number_text(const py::handle& value) {
  // Python's bool is a subclass of int, so it has to be turned away before the integer test.
  if (py::isinstance<py::bool_>(value)) return false;
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return true;
  if (!py::isinstance<py::str>(value)) return false;
  return std::regex_match(trimmed(value.cast<std::string>()), number_pattern());
}

// Expects a value that is_number_text accepts; other text makes float() raise. "12" becomes an
// integer literal, while "12.0" and "1e3" become floats.
Col number_lit(const py::handle& value) {
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) {
    return lit(py::reinterpret_borrow<py::object>(value));
  }
  std::string text = trimmed(value.cast<std::string>());
  bool whole = text.find_first_of(".eE") == std::string::npos;
  if (whole) {
    if (auto n = whole_number(py::str(text))) return lit(py::int_(*n));
  }
  return lit(cached_attr("builtins", "float")(text));
}

Col is_number_col(const Col& text) { return F("rlike", text, lit(kNumberPattern)); }

// At least 1, so the result can be used as a divisor or a partition count.
long long parallelism(const py::object& session) {
  return std::max(1LL, py::int_(session.attr("sparkContext").attr("defaultParallelism")).cast<long long>());
}

py::object no_columns_frame(const py::object& session) {
  return spark::empty_frame(session, cached_attr("pyspark.sql.types", "StructType")()).py();
}

// Up to this many rows, a frame is sent whole to every task of a join.
constexpr long long kBroadcastRows = 200000;

// The caller supplies the row count; nothing is counted here. A frame of exactly 200000 rows still
// gets the broadcast hint.
DataFrame broadcast_when_few(const DataFrame& frame, long long rows) {
  return rows <= kBroadcastRows ? DataFrame(spark::fn("broadcast", frame)) : frame;
}

}  // namespace velmora::rules
