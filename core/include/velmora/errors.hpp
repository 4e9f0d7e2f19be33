// Failures: which exception type velmora raises, methods that report their own
// failures, and keeping secrets out of failure texts.
//
// The rule on exception types
// - A caller's mistake (an argument of the wrong type, a value that cannot be used,
//   such as a name that cannot go into a path) raises TypeError or ValueError, and the
//   text names the argument and shows what was given (`require_text`,
//   `fail_argument_type`, `fail_argument_value`).
// - Everything else is the failure of whoever found it: Python's, Spark's, the JDBC
//   driver's or a library's own exception, passed through C++ unchanged. To add
//   context to such a failure, attach a note (`add_note`); never replace it.
// - A C++ std::runtime_error (seen as RuntimeError) is only for a state of the
//   deployment that no caller argument causes (no JVM gateway, a setting without a
//   value) and for a failure whose own text had to be dropped (see `without_secrets`).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {
namespace py = pybind11;

// ---------------------------------------------------------------- caller mistakes

// The text of `value`; TypeError "<what> must be text<purpose>, not <type>" otherwise.
std::string require_text(py::handle value, std::string_view what, std::string_view purpose = {});

// TypeError "<what> must be <expected>, not <type of value>".
[[noreturn]] void fail_argument_type(std::string_view what, std::string_view expected,
                                     py::handle value);

// ValueError "<what> <problem>, got <value>" (the value as `shown_value` shows it).
[[noreturn]] void fail_argument_value(std::string_view what, std::string_view problem,
                                      py::handle value);

// The text of `value`, which must name exactly one folder of a lake path: TypeError
// when it is no text, ValueError "<what> cannot go into a lake path: ..." when it is
// empty, "." or holds "/", "\\" or "..", so that it can neither climb out of the
// folder it is joined to nor reach below another one.
std::string require_folder_name(py::handle value, std::string_view what);

// Adds a note to the Python exception being handled (shown under its traceback).
void add_note(const py::error_already_set& err, std::string_view note);

// ---------------------------------------------------------------- values in texts

// A value as an exception text or a printed line names it. A value that fits on a
// line (at most kLineLength characters, no line break) is shown as Python's repr:
// 'abc', 12, None. A longer one is never quoted whole: it is named by its start (its
// first kShownStart characters, escaped as repr escapes them, so the text stays on
// one line, with "…" before the closing quote when there is more) and its length in
// characters, as in '   …' (1,048,577 characters) or 'a\nb' (3 characters). Bytes
// are counted in bytes: b'PK\x03\x04…' (34,000 bytes). Any other value whose repr is
// longer than a line shows the start of its repr and the repr's length. Every text
// that shows a value of the data, of a configuration or of a caller goes through here.
inline constexpr Py_ssize_t kLineLength = 80;
inline constexpr Py_ssize_t kShownStart = 40;
std::string shown_value(py::handle value);

// ---------------------------------------------------------------- reported failures

// Prints the text of a failure, as print(exception) shows it.
void print_failure(const py::error_already_set& err);
void print_failure(const std::exception& err);

// Runs `body` and returns its result; when it fails, prints the failure and returns
// None. For the methods whose callers see a failure only as a missing result. Only
// failures that Python's `except Exception` would catch are reported: an interruption
// (KeyboardInterrupt, SystemExit) propagates.
template <typename Body>
py::object reported(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    print_failure(err);
  } catch (const std::exception& err) {
    print_failure(err);
  }
  return py::none();
}

// ---------------------------------------------------------------- secrets

// What a secret is replaced with in a failure text.
inline constexpr const char* kRedacted = "[REDACTED]";

// The non-empty texts among `values` (other values are skipped), longest first, so a
// secret that contains another is replaced whole.
std::vector<std::string> secret_texts(std::initializer_list<py::handle> values);

// `text` with every occurrence of each secret replaced by kRedacted.
std::string redacted(std::string text, const std::vector<std::string>& secrets);

// `text`, a failure text of a client that was handed `url`, with no spelling of that
// URL's query and fragment left: for a URL whose query holds a secret (a push key, a
// signature). The URL as given and as Python shows it (repr, ascii) loses its query
// and fragment wherever it stands; any other URL in the text loses them too, however
// the client spelled them (escapes re-cased, characters percent-encoded, the URL shown
// alone or between quotes, as a whole URL or as a path); and every value of the query
// that still shows, as given, decoded or re-encoded, is replaced by kRedacted. The rest
// of the text stays as it is.
std::string without_url_query(std::string text, const std::string& url);

// Rewrites the texts of `exc` and of every failure it arose from (__cause__,
// __context__) so that no secret is left; an earlier failure whose text cannot be
// rewritten is dropped from the chain. False when `exc` itself cannot be rewritten.
bool scrub_failure(py::handle exc, const std::vector<std::string>& secrets);

// The failure's type name and text with the secrets replaced, as a RuntimeError, for
// a failure whose own text cannot be rewritten.
[[noreturn]] void throw_redacted(const py::error_already_set& err,
                                 const std::vector<std::string>& secrets);

// Runs `step`; a failure reaches the caller with every secret replaced, also in the
// failures it arose from. Use it around a library call whose failure texts may carry
// a secret it was given (MSAL names the tenant in its authority URL, an identity
// provider may echo the client id). Failures that hold no secret pass unchanged.
template <typename Step>
py::object without_secrets(const std::vector<std::string>& secrets, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (py::error_already_set& err) {
    if (scrub_failure(err.value(), secrets)) throw;
    throw_redacted(err, secrets);
  }
}

// Which tracebacks `clear_traceback_locals` clears.
enum class Tracebacks {
  own,            // the failure's own traceback
  with_earlier,   // also those of the failures it arose from (__cause__, __context__)
};

// Clears the locals of every frame in the failure's traceback (files and lines stay),
// for a failure that leaves a library whose frames keep a secret among their locals
// (a cipher holding its key, an identity client holding its credentials). Call it in
// the handler, before rethrowing: the traceback travels beside the failure until
// Python takes it over. A frame that is still running keeps its locals.
void clear_traceback_locals(const py::error_already_set& err, Tracebacks which);

}  // namespace velmora
