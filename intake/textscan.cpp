// velmora._textscan: what the csv/txt reader runs in Spark's tasks. Spark's Python
// workers load only this module for it: it imports nothing else (the reader's own
// module loads the lake utilities, which need the workspace's modules that workers
// may lack).
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "quotescan.hpp"

namespace py = pybind11;

namespace {

// The verdict of the scan (see quotescan.hpp) on the text of a landed file for the
// template's separator, the longest value the parse lets be `longest_value`.
std::string quote_verdict(const py::bytes& content, const std::string& separator, long long longest_value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(content.ptr(), &data, &size) != 0) throw py::error_already_set();
  std::string_view text(data, static_cast<std::size_t>(size));
  bool crlf = text.find('\r') != std::string_view::npos;
  py::gil_scoped_release unlocked;
  namespace scan = velmora::intake::quotescan;
  return scan::verdict_text(scan::reading_of(text, separator, crlf, longest_value));
}

}  // namespace

PYBIND11_MODULE(_textscan, m) {
  m.doc() = "What the csv/txt reader runs in Spark's tasks.";
  m.def("quote_verdict", &quote_verdict, py::arg("content"), py::arg("separator"), py::arg("longest_value"),
        "How the csv/txt reader takes the quotes of a landed file's text (bytes), where a scan of it is "
        "sure: \"<d|b|e> <fields of the first record> <records>\", else \"?\".");
}
