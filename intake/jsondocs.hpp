// How many top-level JSON values a landed JSON file holds, and reading each file by
// that: Spark's multi-line JSON source parses one value per file and drops whatever
// follows it without a word, and its line reader parses one value per line and drops
// the rest of the line alike. So the JSON readers of the intake look at each file
// first (one Spark job over the files, a second only over files that are no single
// value) and read it
// - as a multi-line JSON document when it holds one top-level value (an object or an
//   array, on one line or many) or nothing: exactly as before;
// - as JSON lines when it holds several values, each line one value (LF or CR LF line
//   ends, blank lines, a last line without a line break): one record per line;
// - not at all when it holds several values otherwise (values written one after
//   another over many lines, two on a line, text after the first value): the read
//   fails with ValueError naming those files.
// A group of files of both readable kinds is read each file its way, with the one
// schema that a read of all their records infers; files in partition folders ("day=1/"
// in a given folder) keep the partition columns that one read of all the paths gives
// them, as a group of one kind does. Files whose bytes are not UTF-8 (or
// hold NUL: UTF-16 text) cannot be looked at as text; they are read as before, and the
// intakes refuse them as text that is not UTF-8.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "velmora/spark.hpp"

namespace velmora::intake {
namespace py = pybind11;

// Whether `text` is exactly one JSON value as Spark's JSON reader parses it (its default
// options: single quotes, NaN and the like allowed), white space around it and a
// leading byte-order mark aside. False for a blank text, for text that does not parse
// and for text after the value. The text is parsed once, in Spark's JVM.
spark::Col one_json_value(const spark::Col& text);

// The JSON documents of the landed files at `paths` (each path a file or folder), read
// with `multiline` (Spark's JSON source with multi-line parsing, as the caller sets it)
// or, for files of JSON lines, with the same source parsing line by line; see above.
// With `literal` each path names only itself (intake::literal_paths), otherwise the
// paths are read as Spark's readers take them (patterns included). A file of several
// values that is no JSON lines fails the call, after the read has named files that do
// not parse (intake::fail_on_malformed): "<what>: more than one top-level JSON value
// (or text after the first one), not one value per line as JSON lines, in <files>".
spark::DataFrame read_json_documents(py::handle session, const spark::Reader& multiline,
                                     const py::list& paths, bool literal, std::string_view what);

// The envelope texts of the capture files at `paths` (paths as the text source takes
// them), one row per envelope in the column "value", as intake::capture_envelopes cuts
// them at the envelope marker; in addition a piece of that cut which holds several
// envelopes one per line (LF line ends, or CR LF without the marker) is cut into its
// lines, and a piece that holds several values otherwise is marked in the column
// kSeveralValues for fail_on_several_values. The cut runs in Spark's JVM and every row
// still comes from the file scan, so input_file_name() names the file of every envelope.
inline constexpr std::string_view kSeveralValues = "__velmora_several_values";
spark::DataFrame capture_texts(py::handle session, const py::list& paths);

// Fails with ValueError, "<what>: more than one JSON value in the text of an event
// envelope, not one per line, in <files>", when rows of `texts` (from capture_texts)
// are marked as holding several values. One Spark job over the files.
void fail_on_several_values(const spark::DataFrame& texts, std::string_view what);

}  // namespace velmora::intake
