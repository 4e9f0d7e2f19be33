// velmora.channelsplit: ChannelExtractor reads one named channel out of an MDF
// measurement file held in memory (bytes) through asammdf, and returns the channel's
// samples or their time stamps. It touches no file, table or database.
//
// The time-stamp operation prints one diagnostic line: "val", then the input's length
// and its first bytes (never the whole input, which may be megabytes of binary data).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "velmora/python.hpp"
#include "velmora/pyclass.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr Py_ssize_t kShownBytes = 16;

void init(py::object self, py::object channel) { self.attr("channel") = std::move(channel); }

// The signal of the channel in the MDF file `val`, read from a new in-memory stream.
py::object signal_of(const py::object& self, const py::object& val) {
  py::object stream = cached_attr("io", "BytesIO")(val);
  py::object mdf = cached_attr("asammdf", "MDF")(stream);
  try {
    py::object signal = mdf.attr("get")(self.attr("channel"));
    mdf.attr("close")();
    return signal;
  } catch (...) {
    // The error that reaches the caller is the library's, not one from closing.
    try {
      mdf.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// "val <first bytes>... (<n> bytes)": the input's length and a short prefix.
std::string shown_input(const py::object& val) {
  if (!py::hasattr(val, "__len__") || !py::hasattr(val, "__getitem__")) {
    return type_name(val) + " object";
  }
  Py_ssize_t n = py::len(val);
  py::object head = val[py::slice(0, kShownBytes, 1)];
  std::string text = repr_text(head);
  if (n > kShownBytes) text += "...";
  return text + " (" + std::to_string(n) + " bytes)";
}

py::object extractChannelValues(py::object self, py::object val) {
  return signal_of(self, val).attr("samples");
}

py::object extractChannelTimestamp(py::object self, py::object val) {
  velmora::print("val", shown_input(val));
  return signal_of(self, val).attr("timestamps");
}

}  // namespace

PYBIND11_MODULE(channelsplit, m) {
  m.doc() = "Channel values and time stamps of MDF measurement files held in memory.";
  cached_attr("asammdf", "MDF");
  cached_attr("io", "BytesIO");

  PyClass(m, "ChannelExtractor", "Reads the channel `channel` out of MDF files given as bytes.")
      .def("__init__", &init, py::arg("channel"))
      .def("extractChannelValues", &extractChannelValues, py::arg("val"),
           "The samples of the channel in the MDF file val (bytes).")
      .def("extractChannelTimestamp", &extractChannelTimestamp, py::arg("val"),
           "Prints the input's length and first bytes, then returns the time stamps of "
           "the channel's samples in the MDF file val (bytes).");
}
