// How each landed csv or txt file of a group reads, judged before Spark reads the group:
// which way its quotes are escaped, which line end it is read with, and whether it is
// refused (text that is not UTF-8, a record with more fields than its first line).
// One Spark job over the lines of all files (the survey) finds the few files that need
// a closer look; a scan of their bytes in Spark's tasks (quotescan.hpp) settles most of
// those, and the rest are parsed on the driver by the parser Spark's CSV source runs.
// The reader that reads the group the way this judges it is delimfeed.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "csvoptions.hpp"

namespace velmora::intake::csv {
namespace py = pybind11;

// What a path reads as, and why it is refused when it is.
struct PathCheck {
  std::optional<Quoting> quoting;  // nothing: the path is refused
  bool not_utf8 = false;
  long long bad_lines = 0;         // its lines that are not UTF-8, when they were counted
  long long first = 0;             // fields of the first record by the chosen reading
  long long line = 0;              // for a refusal for more fields
  LineSep sep;                     // the line separator its read is given, if one
  // The first line (not blank) that its files share, up to its first line break, as the
  // survey saw it; nothing where the survey did not see every file or their lines differ.
  std::optional<std::string> header;
};

// The paths of a group as they are read, and how each reads.
struct CheckedPaths {
  py::list paths;                 // the paths given, a folder split into its files (see check_paths)
  std::vector<PathCheck> checks;  // one for each of `paths`
};

// How every path of `paths` reads (see PathCheck). One pass over the lines of all files
// (survey) finds the few that need a closer look: a backslash before a quote, more than
// a short value's bytes, or lines that are not UTF-8 (refused). The others have their
// records' numbers of fields checked in one Spark job against the first record of the
// first of them; only those with another number, and the others found above, are
// parsed on the driver both ways (check_files), several at once. With a header line, a
// folder whose files (all directly in it) begin with different header lines is taken
// as those files, each then read by its own header line as a file landed on its own
// is; every other path is taken as given.
CheckedPaths check_paths(const py::object& session, const py::list& paths, const Layout& layout);

// What the header line is called in messages.
std::string first_line_name(const Layout& layout);

// Fails with ValueError naming every refused path: text that is not UTF-8 (with the
// number of its lines that do not decode), or a record with more fields than the
// header line (with its line). `columns` is the number of columns of the group's read,
// when it is known: a path whose header line has more fields is refused as well, its
// last fields having no column.
void fail_on_refused(const py::object& session, const py::list& paths, const std::vector<PathCheck>& checks,
                     const Layout& layout, std::optional<long long> columns);

// What the parses on the driver make of each file at `paths` (plain files, lines ending
// in LF, or all in CR LF), in the scan's terms (see velmora._textscan.quote_verdict), for comparing the two:
// "?" where the file is refused, "<d|b|e> <first> <records>" else. Never used by a read.
// With `detail`, each verdict is followed by what each parse found: " | <doubled> <backslash>",
// each as "<outcome>/<first>/<records>/<checked, closes, open at end: 0 or 1>".
py::list parsed_verdicts(py::object session, const py::list& paths, const std::string& separator, bool crlf,
                         bool detail);

// The verdicts of the scan's Spark job (see scanned) on the files at `paths`, by file
// (as landed_file_path names it), to check what each file is given. Never used by a read.
py::dict scanned_verdicts(py::object session, const py::list& paths, const std::string& separator);

}  // namespace velmora::intake::csv
