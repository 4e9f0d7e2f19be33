// Rules that judge one column at a time.
//
// Each rule finds the columns it checks (its rule records' Columnnames, trimmed,
// that the orchestrator's list also holds), reads each column's parameter from the
// column rules, and builds one failure condition per column. One Spark job then
// evaluates all conditions and brings back only the ids of failing rows.
//
// Configured parameters are read on the driver and enter the query as literals, so a
// parameter that is not what the rule needs (a maximum that is no number) gives the
// rule's "no value" result instead of an error under ANSI mode, and a value that does
// not parse or cast gives null through the try_ functions: bad data never ends a run.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plans.hpp"
#include "rules.hpp"
#include "support.hpp"
#include "velmora/platform.hpp"
#include "velmora/python.hpp"

namespace velmora::rules {

using spark::col;
using spark::lit;

namespace {

DataFrame frame_of(const py::object& df) { return DataFrame(df); }

py::object attr_of(const py::object& self, const char* name) { return self.attr(name); }

// The rule's checked columns with the values of its parameters.
struct Checked {
  std::vector<std::string> names;  // in checking order; duplicates per `unique`
  ParamTable params;
};

Checked checked(const py::object& self, const char* rule, const py::object& strings,
                const std::vector<const char*>& params, bool unique) {
  Checked c;
  c.params = column_params(attr_of(self, "schema_df"), params);
  c.names = checked_columns(listed_columns(attr_of(self, "att_df"), rule), strings, unique);
  return c;
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// A column of the batch by its configured name, taken whole: a name with dots, blanks
// or backticks is one column, never a path into a struct.
Col data_col(const std::string& name) { return spark::quoted_col(name); }

// A whole-number limit as a literal, or a null literal when there is none.
Col limit_lit(const py::object& value) {
  if (auto n = whole_number(value)) return lit(py::int_(*n));
  return lit(py::none()).cast("long");
}

// ---------------------------------------------------------------- exact number ranges
//
// Numbers compare exactly: a decimal value as a decimal, a 64-bit integer as an
// integer, a number held as text as the decimal it spells. Value and bounds are cast
// to one decimal type wide enough for the digits of all three; only a double column
// (whose values are binary fractions anyway) or numbers beyond 38 digits compare as
// doubles.

constexpr int kMaxDecimalDigits = 38;

// A configured bound as a decimal: its text, its digits before the point (at least
// one) and after it.
struct DecimalBound {
  std::string text;
  int whole = 1;
  int scale = 0;
};

std::optional<DecimalBound> decimal_bound(const py::object& bound) {
  py::object number = cached_attr("decimal", "Decimal")(py::str(bound).attr("strip")());
  if (!number.attr("is_finite")().cast<bool>()) return std::nullopt;
  py::object parts = number.attr("as_tuple")();
  int digits = static_cast<int>(py::len(parts.attr("digits")));
  int exponent = parts.attr("exponent").cast<int>();
  DecimalBound b;
  b.text = py::str(number).cast<std::string>();
  b.whole = std::max(1, digits + exponent);
  b.scale = std::max(0, -exponent);
  return b;
}

// Digits before and after the point of a numeric column type; none for a type that
// holds binary fractions (float, double).
std::optional<std::pair<int, int>> column_digits(const ColumnType& type) {
  if (type.name == "byte") return std::pair{3, 0};
  if (type.name == "short") return std::pair{5, 0};
  if (type.name == "integer") return std::pair{10, 0};
  if (type.name == "long") return std::pair{19, 0};
  int precision = 0, scale = 0;
  if (type.name == "decimal" && std::sscanf(type.sql.c_str(), "decimal(%d,%d)", &precision, &scale) == 2) {
    return std::pair{precision - scale, scale};
  }
  return std::nullopt;
}

std::string decimal_type(int whole, int scale) {
  return "decimal(" + std::to_string(whole + scale) + "," + std::to_string(scale) + ")";
}

// The decimal type that holds every value of a numeric column and both bounds.
std::optional<std::string> exact_column_type(const ColumnType& type, const DecimalBound& lo,
                                             const DecimalBound& hi) {
  auto digits = column_digits(type);
  if (!digits) return std::nullopt;
  int whole = std::max({digits->first, lo.whole, hi.whole});
  int scale = std::max({digits->second, lo.scale, hi.scale});
  if (whole + scale > kMaxDecimalDigits) return std::nullopt;
  return decimal_type(whole, scale);
}

// The decimal type for numbers held as text: the bounds' digits before the point and
// as many after it as fit. A number with more digits before the point lies outside
// the range anyway (it has no value in that type, and fails).
std::optional<std::string> exact_text_type(const DecimalBound& lo, const DecimalBound& hi) {
  int whole = std::max(lo.whole, hi.whole);
  int scale = kMaxDecimalDigits - whole;
  if (scale < std::max(lo.scale, hi.scale)) return std::nullopt;
  return decimal_type(whole, scale);
}

Col decimal_lit(const DecimalBound& bound, const std::string& type) {
  return lit(bound.text).try_cast(type);
}

}  // namespace

namespace {

void plan_filternulls(RulePlan& plan, const py::object& self, const py::object& flattened_df, const py::object& strings) {
  (void)flattened_df;  // the conditions name the columns; the method runs them on it
  py::object schema_df = attr_of(self, "schema_df");
  require_columns(schema_df, {"Expected_Columnname", "Is_Nullable"});
  py::list non_nullable;
  std::vector<std::string> names;
  for (auto row : config_rows(schema_df)) {
    // "0" marks a column that must not be null (compared as Spark compares text with 0).
    auto flag = whole_number(row.attr("__getitem__")("Is_Nullable"));
    if (!flag || *flag != 0) continue;
    py::object name = row.attr("__getitem__")("Expected_Columnname");
    non_nullable.append(name);
    if (!name.is_none()) names.push_back(py::str(name).cast<std::string>());
  }
  plan.before.push_back([non_nullable] { velmora::print("non nullable columns are ", non_nullable); });
  if (names.empty()) return;
  plan.keys = checked_columns(names, strings, true);
  for (const auto& name : plan.keys) plan.fails.push_back(data_col(name).is_null());
}

void plan_checklength(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  (void)data;
  Checked c = checked(self, "length", strings, {"Expected_Length"}, true);
  plan.keys = c.names;
  for (const auto& name : c.names) {
    plan.fails.push_back(F("length", data_col(name)) > limit_lit(c.params.get(name, 0)));
  }
}

void plan_check_date_time_format(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  Checked c = checked(self, "DateFormatCheck", strings, {"Expected_DatetimeFormat"}, true);
  DataFrame frame = frame_of(data);
  for (const auto& name : c.names) {
    py::object pattern = c.params.get(name, 0);
    // A column that is neither text, date nor timestamp (a yyyyMMdd number) is parsed
    // by its text.
    std::string type = column_type(frame, quote_identifier(name)).name;
    bool own_form = is_text_type(type) || type == "date" || type.rfind("timestamp", 0) == 0;
    Col value = own_form ? data_col(name) : data_col(name).cast("string");
    // Without a pattern, Spark's default conversion of text to a timestamp.
    Col parsed = pattern.is_none() ? F("try_to_timestamp", value)
                                   : F("try_to_timestamp", value, text_lit(pattern));
    Col cond = parsed.is_null();
    py::object shown = cond.py();
    plan.before.push_back([shown] { velmora::print("cond is", shown); });
    plan.fails.push_back(cond);
  }
  plan.keys = c.names;
  plan.lenient_time = true;
}

void plan_checkregex(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  (void)data;
  Checked c = checked(self, "CheckRegex", strings, {"Expected_Regex"}, true);
  py::object session = attr_of(self, "spark");
  // An empty table: the frame of a result without columns.
  plan.before.push_back([session] { no_columns_frame(session).attr("show")(); });
  for (const auto& name : c.names) {
    plan.before.push_back([name] { velmora::print("regex-columns", name); });
    // A match anywhere in the text passes; a null value or a missing expression fails.
    plan.fails.push_back(fails_unless(F("rlike", data_col(name), text_lit(c.params.get(name, 0)))));
  }
  plan.keys = c.names;
  plan.after.push_back([] { velmora::print("regex_completed"); });
}

void plan_check_column_value_length(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  (void)data;
  Checked c = checked(self, "check_value_length", strings, {"Expected_Length"}, true);
  for (const auto& name : c.names) {
    Col len = F("length", data_col(name));
    // A null value (no length) passes; without a maximum only the minimum of 3 holds.
    plan.fails.push_back(len < lit(py::int_(3)) || len > limit_lit(c.params.get(name, 0)));
  }
  plan.keys = c.names;
}

void plan_check_column_values(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  (void)data;
  Checked c = checked(self, "Check_required_values", strings,
                      {"Expected_startvalue", "Expected_endvalue"}, false);
  plan.keys = unique_names(c.names);
  for (const auto& name : c.names) {
    plan.before.push_back([name] { velmora::print("check_required_values-columns", name); });
  }
  for (const auto& name : plan.keys) {
    // A missing start or end value gives the test no value, so every row fails: a
    // required value that is not configured cannot be met.
    Col starts = F("startswith", data_col(name), text_lit(c.params.get(name, 0)));
    Col ends = F("endswith", data_col(name), text_lit(c.params.get(name, 1)));
    plan.fails.push_back(fails_unless(starts && ends));
  }
  plan.after.push_back([] { velmora::print("check_required_values-completed"); });
}

void plan_checkcolumnsum(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  std::vector<std::string> summed =
      checked_columns(listed_columns(attr_of(self, "att_df"), "CheckColumnCount"), strings, false);
  // Nothing to add up: no row can fail.
  if (summed.empty()) return;
  DataFrame frame = frame_of(data);
  Col sum = lit(py::int_(0));
  Col all_terms = lit(py::bool_(true));
  for (const auto& name : summed) {
    // Text is read as a number (null when it is none).
    Col term = is_text_type(column_type(frame, quote_identifier(name)).name) ? data_col(name).try_cast("double")
                                                                             : data_col(name);
    sum = F("try_add", sum, term);
    all_terms = all_terms && term.is_not_null();
  }
  // A missing term leaves the sum without a value and the row passes; a sum that
  // overflows (no value although every term has one) is certainly not 10. Every
  // summed column reports the same rows.
  Col fails = sum != lit(py::int_(10)) || (sum.is_null() && all_terms);
  plan.keys = unique_names(summed);
  plan.fails.assign(plan.keys.size(), fails);
}

void plan_checkcolumn_value_range(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings) {
  py::object att_df = attr_of(self, "att_df");
  // The rule's columns that the orchestrator asks for, as a table, duplicates kept.
  py::object listed = spark::text_frame(attr_of(self, "spark"), "Columns",
                                        checked_columns(listed_columns(att_df, "check_value_range"), strings, false))
                          .py();
  plan.before.push_back([listed] { listed.attr("show")(); });

  Checked c = checked(self, "check_value_range", strings,
                      {"Expected_startrange", "Expected_endrange"}, true);
  py::dict starts = c.params.as_dict(0), ends = c.params.as_dict(1);
  plan.before.push_back([starts] { velmora::print("start_range---", starts); });
  plan.before.push_back([ends] { velmora::print("end_range---", ends); });

  DataFrame frame = frame_of(data);
  for (const auto& n : c.names) {
    py::object lower = c.params.get(n, 0), upper = c.params.get(n, 1);
    ColumnType type = column_type(frame, quote_identifier(n));
    Col value = data_col(n);
    auto between = [](const Col& v, const Col& lo, const Col& hi) { return v >= lo && v <= hi; };
    auto as_type = [&](const py::object& bound) { return text_lit(bound).try_cast(type.sql); };
    Col pass;
    bool numbers = !lower.is_none() && !upper.is_none() && is_number_text(lower) && is_number_text(upper);
    std::optional<DecimalBound> lo, hi;
    if (numbers) {
      lo = decimal_bound(lower);
      hi = decimal_bound(upper);
    }
    if (numbers && is_numeric_type(type.name)) {
      auto exact = lo && hi ? exact_column_type(type, *lo, *hi) : std::nullopt;
      pass = exact ? between(value.try_cast(*exact), decimal_lit(*lo, *exact), decimal_lit(*hi, *exact))
                   : between(value, number_lit(lower), number_lit(upper));
    } else if (numbers && is_text_type(type.name)) {
      // Numbers compare as numbers ("10" is above 5), other text in text order.
      auto exact = lo && hi ? exact_text_type(*lo, *hi) : std::nullopt;
      Col in_range = exact ? between(value.try_cast(*exact), decimal_lit(*lo, *exact), decimal_lit(*hi, *exact))
                           : between(value.try_cast("double"), number_lit(lower), number_lit(upper));
      pass = spark::when(is_number_col(value), in_range)
                 .otherwise(between(value, text_lit(lower), text_lit(upper)));
    } else if (is_text_type(type.name)) {
      pass = between(value, text_lit(lower), text_lit(upper));
    } else {
      // Compared as the column's own type; a bound that is not of that type has no
      // value, so every row fails.
      pass = between(value, as_type(lower), as_type(upper));
    }
    plan.fails.push_back(fails_unless(pass));
  }
  plan.keys = c.names;
}

}  // namespace

void play(const Lines& lines) {
  for (const auto& line : lines) line();
}

RulePlan plan_of(Planner planner, const py::object& self, const py::object& data, const py::object& strings) {
  RulePlan plan;
  try {
    planner(plan, self, data, strings);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The failure comes up where the rule would have met it: after the lines printed
    // before it, when the plan's lines are played.
    plan.keys.clear();
    plan.fails.clear();
    plan.after.clear();
    plan.before.push_back([e] { throw e; });
  }
  return plan;
}

py::dict run_plan(const py::object& self, const RulePlan& plan, const DataFrame& data) {
  play(plan.before);
  std::vector<py::list> ids;
  if (!plan.fails.empty()) {
    std::optional<LenientTimeParsing> lenient;
    if (plan.lenient_time) lenient.emplace(attr_of(self, "spark"));
    ids = failing_ids(data, plan.fails);
  }
  play(plan.after);
  return failure_map(plan.keys, ids);
}

Planner column_planner(const std::string& rule) {
  static const std::pair<const char*, Planner> kPlanners[] = {
      {"CheckNull", &plan_filternulls},
      {"length", &plan_checklength},
      {"DateFormatCheck", &plan_check_date_time_format},
      {"CheckRegex", &plan_checkregex},
      {"check_value_length", &plan_check_column_value_length},
      {"Check_required_values", &plan_check_column_values},
      {"CheckColumnCount", &plan_checkcolumnsum},
      {"check_value_range", &plan_checkcolumn_value_range},
  };
  for (const auto& [name, planner] : kPlanners) {
    if (rule == name) return planner;
  }
  return nullptr;
}

py::dict fn_filternulls(py::object self, py::object flattened_df, py::object strings) {
  return run_plan(self, plan_of(&plan_filternulls, self, flattened_df, strings), frame_of(flattened_df));
}

py::dict fn_checklength(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_checklength, self, data, strings), frame_of(data));
}

py::dict fn_check_date_time_format(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_check_date_time_format, self, data, strings), frame_of(data));
}

py::dict fn_checkregex(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_checkregex, self, data, strings), frame_of(data));
}

py::dict fn_check_column_value_length(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_check_column_value_length, self, data, strings), frame_of(data));
}

py::dict fn_check_column_values(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_check_column_values, self, data, strings), frame_of(data));
}

py::dict fn_checkcolumnsum(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_checkcolumnsum, self, data, strings), frame_of(data));
}

py::dict fn_checkcolumn_value_range(py::object self, py::object data, py::object strings) {
  return run_plan(self, plan_of(&plan_checkcolumn_value_range, self, data, strings), frame_of(data));
}

}  // namespace velmora::rules
