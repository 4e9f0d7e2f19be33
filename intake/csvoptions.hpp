// The options of every read of landed csv and txt files, and of every check of how a
// file reads (csvcheck.cpp): the separator and header line the template decides, the
// two ways of escaping a quote, the line separator where it is given, and the bound on
// a value's length.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/spark.hpp"

namespace velmora::intake::csv {
namespace py = pybind11;

// The first read lets a value be this long. Spark leaves the CSV parser's value buffer
// unbounded, and one huge value (a line of tens of megabytes) grows the buffer, and
// the copies made of it, until the heap runs out; in a local session that ends the
// driver process. A bounded buffer is allocated whole by every parser, one per file,
// so the first bound is small; a group that holds a longer value is read again with
// the bound of value_limit.
constexpr long long kShortValue = 1LL << 20;

// How quotes inside a quoted value are escaped.
enum class Quoting {
  // Doubled ("a ""b"" c"), the backslash an ordinary character: RFC 4180. A quote that
  // this reading cannot take fails the read.
  doubled,
  // By a backslash ("a \"b\" c"): Spark's CSV defaults.
  backslash,
};

// The separator and the header line: what the template decides.
struct Layout {
  bool header = true;
  std::string separator = ",";
};

// The options of a read of landed csv and txt files: every read of them, and every
// check of how a file reads, takes its options here. The escape of the escape
// (charToEscapeQuoteEscaping) stays Spark's default: none when the quote escapes
// itself, the backslash when the backslash escapes the quote.
// Reads take a quote that a reading cannot take as text (Spark's default); the check of
// how a file reads asks the doubled-quote reading to refuse it, and the check of which
// reading closes every quoted value asks both readings (`strict`).
// `line_sep`: the files' line separator, where it is given (see LineSep); without it
// the parser takes the first line break of each file's text.
using LineSep = std::optional<std::string>;

std::vector<std::pair<std::string, std::string>> csv_options(const Layout& layout, Quoting quoting,
                                                             long long longest_value, bool strict = false,
                                                             const LineSep& line_sep = std::nullopt);

// The reader of landed csv and txt files.
spark::Reader csv_reader(const py::object& session, const Layout& layout, Quoting quoting,
                         long long longest_value, const LineSep& line_sep = std::nullopt);

// The longest value, in characters, that the second read of `paths` lets the parser
// read: half the heap shared by the buffers of the files read at once (one in every
// task) and the values of the files that may hold a long one; and no more than the
// largest file, as a value is never longer than its file. A longer value fails the
// read with the parser's error.
long long value_limit(const py::object& session, const py::list& paths);

}  // namespace velmora::intake::csv
