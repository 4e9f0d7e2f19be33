#include "readfailure.hpp"

#include <cctype>
#include <regex>

#include "velmora/python.hpp"

namespace velmora::intake {

namespace {

std::string text_of(const py::object& value) { return value.is_none() ? std::string() : str_text(value); }

bool parser_class(const std::string& type) {
  return type.find("ctc.wstx") != std::string::npos || type.starts_with("javax.xml.stream.") ||
         type.find("XMLStreamException") != std::string::npos || type.find("SAXParseException") != std::string::npos;
}

bool decoder_class(const std::string& type) {
  return type == "java.io.CharConversionException" || type == "java.nio.charset.MalformedInputException" ||
         type == "java.nio.charset.CharacterCodingException";
}

// A parser's message as one line: its first line, the position from the lines below
// ("at [row,col {unknown-source}]: [3,14]", "ParseError at [row,col]:[3,14]"), and no
// byte values (the bytes are the file's).
std::string trimmed(const std::string& message) {
  static const std::regex position(R"(\[row,col[^\]]*\]:\s*\[(\d+),(\d+)\])");
  static const std::regex bytes(R"(\s*\b0x[0-9A-Fa-f]+\b|,?\s*byte #-?\d+)");
  std::string first = message.substr(0, message.find('\n'));
  std::smatch at;
  std::string where;
  if (std::regex_search(message, at, position)) where = " (line " + at[1].str() + ", column " + at[2].str() + ")";
  if (first.starts_with("ParseError at")) {
    // Woodstox/JDK layout: the position first, "Message: ..." on the next line.
    auto m = message.find("Message:");
    first = m == std::string::npos ? first : message.substr(m + 8);
    first = first.substr(0, first.find('\n'));
  }
  first = std::regex_replace(first, bytes, "");
  first = std::regex_replace(first, std::regex(R"(\s*\(at char #\d+\s*\))"), "");
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.front()))) first.erase(0, 1);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back()))) first.pop_back();
  constexpr std::size_t kLongest = 200;
  if (first.size() > kLongest) first = first.substr(0, kLongest) + "…";
  return first + where;
}

}  // namespace

std::vector<JvmCause> jvm_causes(const py::error_already_set& err) {
  std::vector<JvmCause> chain;
  py::object value = err.value();
  if (!py::hasattr(value, "java_exception")) return chain;
  py::object jex = value.attr("java_exception");
  for (int depth = 0; depth < 32 && !jex.is_none(); ++depth) {
    JvmCause c;
    c.type = text_of(jex.attr("getClass")().attr("getName")());
    c.message = text_of(jex.attr("getMessage")());
    if (py::hasattr(jex, "getCondition")) {
      try {
        c.condition = text_of(jex.attr("getCondition")());
        py::object params = jex.attr("getMessageParameters")();
        if (!params.is_none() && params.attr("containsKey")("path").cast<bool>()) {
          c.path = text_of(params.attr("get")("path"));
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // not one of Spark's own errors
      }
    }
    chain.push_back(std::move(c));
    py::object cause = jex.attr("getCause")();
    if (cause.is_none() || cause.equal(jex)) break;
    jex = cause;
  }
  return chain;
}

std::optional<ParserReason> xml_parser_reason(const std::vector<JvmCause>& causes) {
  std::optional<ParserReason> found;
  bool not_utf8 = false;
  for (const auto& c : causes) {
    bool decoder = decoder_class(c.type) || c.message.find("Invalid UTF-8") != std::string::npos;
    not_utf8 = not_utf8 || decoder;
    if (parser_class(c.type) || decoder_class(c.type)) found = ParserReason{trimmed(c.message), false};
  }
  if (found) found->not_utf8 = not_utf8;
  return found;
}

std::optional<JvmCause> failed_read_file(const std::vector<JvmCause>& causes) {
  for (const auto& c : causes) {
    if (c.condition.starts_with("FAILED_READ_FILE") && !c.path.empty()) return c;
  }
  return std::nullopt;
}

std::string unreadable_file_text(const std::string& file_type, const JvmCause& failed,
                                 const std::vector<JvmCause>& causes) {
  std::string path = failed.path;
  std::string what;
  if (failed.condition.find("CANNOT_READ_FILE_FOOTER") != std::string::npos) {
    what = "its footer does not read (it is not a " + file_type + " file, or a damaged one)";
  } else if (auto reason = xml_parser_reason(causes)) {
    what = std::string(reason->not_utf8 ? "text that is not UTF-8 (bytes that do not decode)"
                                        : "text that does not parse") +
           "; the XML parser: " + reason->text;
  } else {
    what = "Spark's read of it failed (" + failed.condition + ")";
  }
  if (path.starts_with("dbfs:")) path.erase(0, 5);
  return "the " + file_type + " file " + path + " cannot be read: " + what;
}

namespace {

// The class of a refusal that the JVM's failure found: a Py4JJavaError (its Java
// exception kept, for callers that look into it) and a ValueError, as every refusal of
// a landed file is, whose text is the refusal alone. Py4JJavaError's own text asks the
// JVM for its report, the whole stack trace (thousands of characters).
py::handle refusal_class() {
  static py::object* cls = nullptr;  // made once, under the GIL, and never let go
  if (!cls) {
    py::dict ns;
    ns["__module__"] = py::str("velmora");
    ns["__qualname__"] = py::str("LandedFileError");
    ns["__doc__"] = py::str(
        "A landed file refused by what Spark's JVM found in it (a Py4JJavaError whose "
        "java_exception holds the JVM's failure, and a ValueError); its text names the "
        "file and what is wrong.");
    py::object type = py::module_::import("builtins")
                          .attr("type")(py::str("LandedFileError"),
                                        py::make_tuple(py::module_::import("py4j.protocol").attr("Py4JJavaError"),
                                                       py::handle(PyExc_ValueError)),
                                        ns);
    type.attr("__str__") = py::cpp_function(
        [](py::object self) { return str_text(self.attr("errmsg")); }, py::name("__str__"),
        py::is_method(type));
    cls = new py::object(std::move(type));
  }
  return *cls;
}

}  // namespace

void refuse_from(py::error_already_set& err, const std::string& text) {
  py::object value = err.value();
  if (py::hasattr(value, "errmsg") && py::hasattr(value, "java_exception")) {
    // The same failure (its traceback, notes and Java exception kept), its text now the
    // refusal's alone; the JVM's report stays with its Java exception.
    value.attr("errmsg") = py::str(text);
    value.attr("args") = py::make_tuple(py::str(text), value.attr("java_exception"));
    value.attr("__class__") = refusal_class();
    py::handle trace = err.trace();
    PyErr_Restore(refusal_class().inc_ref().ptr(), value.inc_ref().ptr(), trace ? trace.inc_ref().ptr() : nullptr);
    throw py::error_already_set();
  }
  py::raise_from(err, PyExc_ValueError, text.c_str());
  throw py::error_already_set();
}

}  // namespace velmora::intake
