// A rule as a plan: its failure conditions built without running anything, and its
// printed lines held back until they are due.
//
// A rule method called on its own runs its plan (the lines, one Spark job for the
// conditions, the closing lines). The orchestrator instead evaluates the conditions of
// every planned rule of a batch in one projection and prints each rule's lines in the
// rules' order once the verdicts are in.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace velmora::rules {
namespace py = pybind11;

// Printed lines (and tables shown) of a rule, in their order.
using Lines = std::vector<std::function<void()>>;
void play(const Lines& lines);

// A rule that judges its columns row by row.
struct RulePlan {
  std::vector<std::string> keys;  // the result key of each condition
  std::vector<Col> fails;         // true = the row fails; null passes
  Lines before;                   // lines printed before the rule's job
  Lines after;                    // lines printed after it
  bool lenient_time = false;      // judged under lenient time parsing
};

// Runs a plan on its own: its lines, one Spark job, its failure map.
py::dict run_plan(const py::object& self, const RulePlan& plan, const DataFrame& data);

// The plans of the column rules (column_rules.cpp), by rule name; none for a name that
// is not one of them.
using Planner = void (*)(RulePlan& plan, const py::object& self, const py::object& data, const py::object& strings);
Planner column_planner(const std::string& rule);
// The plan a planner makes. A failure while planning (a column the batch lacks) is
// raised when the plan's lines are played, after the lines printed before it.
RulePlan plan_of(Planner planner, const py::object& self, const py::object& data, const py::object& strings);

// The data-type rule judged row by row (row_rules.cpp): each row's csv text parsed
// back on its own. Without a value when the batch's rows cannot be judged that way
// (the rule then writes its copy to a folder, and is run as a method).
struct RowTextPlan {
  py::object rows;       // the batch as the copy holds it
  Col text;              // the row's csv text, as the writer writes it
  std::function<Col(const Col& text)> parse;  // a text parsed back as the reader reads it
  Col parsed;            // parse(text): the row's record
  std::function<Col(const Col& record)> whole;           // a record parsed back whole
  std::function<Col(const Col& record)> carries_own_id;  // ...and with the row's own id
  // whole(record) for the record parsed from `text`, looking field by field only when
  // the text holds a line break.
  std::function<Col(const Col& record, const Col& text)> whole_from_text;
  // Rows whose text certainly parses back whole and with the row's own id, so that it
  // need not be written and parsed (see plain_rows); unset when that cannot be told
  // from the values alone, and every row is parsed back.
  std::optional<Col> plain;
  // The row's csv text, or null for a plain row: parse() of null is null, so a plain
  // row is neither written nor parsed.
  Col text_unless_plain() const;
  std::function<void()> prepare;  // side work done where the rule runs (old probes go)
  Lines before;                   // lines printed before the verdicts
};
std::optional<RowTextPlan> plan_row_text(const py::object& self, const py::object& data);

// The rows of the unique-row rule's verdict that fail (later copies), as a frame of
// `id` (row_rules.cpp). Built without a Spark job; analysis errors are raised here.
class LaterCopies {
 public:
  explicit LaterCopies(const DataFrame& frame);
  // One query: every row is shuffled with its hash to meet the repeated hashes.
  DataFrame planned() const;
  // The hash step runs first: the repeated hashes are persisted (added to `held`, for
  // the caller to release once the result is computed) and counted, so that few of
  // them go whole to every task and the rows stay where they are; with none repeated,
  // no row is read again.
  DataFrame staged(HeldFrames& held) const;

 private:
  DataFrame frame_;
  std::vector<Col> compared_;
  std::optional<DataFrame> with_hash_;  // set when rows are compared by hash first
  std::optional<DataFrame> repeated_;   // the hashes that more than one row has
  DataFrame copies_of(const DataFrame& candidates) const;
};
inline DataFrame later_copies(const DataFrame& data) { return LaterCopies(data).planned(); }

}  // namespace velmora::rules
