// What a refusal of a landed file says when Spark's JVM found the fault: a read that
// fails in the JVM reaches Python as a Py4JJavaError whose first line names only the
// call ("An error occurred while calling o123.load."), while the file and the parser's
// reason sit in the Java exception and the failures it arose from. These give them,
// so the readers can refuse the file by name and reason (never with its content).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::intake {
namespace py = pybind11;

// One Java exception of a chain: its class, its message, and for one of Spark's own
// errors its condition ("FAILED_READ_FILE.NO_HINT") and the file it names (the
// message parameter "path"), else empty.
struct JvmCause {
  std::string type, message, condition, path;
};

// The Java exception of a failure from Spark's JVM (a Py4JJavaError) and the failures
// it arose from, outermost first; empty for any other failure.
std::vector<JvmCause> jvm_causes(const py::error_already_set& err);

// What an XML parser or a character decoder said in `causes`: the message of the
// innermost cause thrown by one (Woodstox, javax.xml.stream, a UTF-8 decoder), its
// first line, with the parser's position as "(line r, column c)" and without byte
// values; `not_utf8` when the text did not decode. Nothing when no parser failed.
struct ParserReason {
  std::string text;
  bool not_utf8 = false;
};
std::optional<ParserReason> xml_parser_reason(const std::vector<JvmCause>& causes);

// The file named by the first of Spark's "FAILED_READ_FILE" errors in `causes`, and
// that error; nothing when none names one.
std::optional<JvmCause> failed_read_file(const std::vector<JvmCause>& causes);

// The refusal of a file of `file_type` that Spark could not read (`failed`, from
// failed_read_file): "the <type> file <path> cannot be read: <what Spark found>", where
// what Spark found is said in words for a footer that does not read (not a parquet
// file, or a damaged one), and is the error's condition otherwise, an XML parser's
// reason beside it where one is in `causes`.
std::string unreadable_file_text(const std::string& file_type, const JvmCause& failed,
                                 const std::vector<JvmCause>& causes = {});

// Fails with the JVM's failure being handled, its text now `text` alone: a Py4JJavaError
// stays one (callers rely on it; its Java exception, with the JVM's report, is kept)
// and becomes a ValueError as well, as every refusal of a landed file is, of the class
// velmora.LandedFileError; its text no longer holds the JVM's stack trace. Any other
// failure is raised from as ValueError with `text`.
[[noreturn]] void refuse_from(py::error_already_set& err, const std::string& text);

}  // namespace velmora::intake
