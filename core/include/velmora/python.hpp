// Python interop: cached imports, printing through Python, and the names of types
// and values as Python shows them.
//
// Modules that never change while a process runs (pyspark.sql.functions, json,
// builtins, ...) are imported once and kept for the life of the process. The GIL
// guards the cache, so callers must hold it, as every bound function does. A module
// that may come and go between calls (the platform's pyspark.dbutils, IPython's
// shell) is imported with py::module_::import at each use instead.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace velmora {
namespace py = pybind11;

// The module `dotted`, imported on first use and kept.
py::handle cached_module(std::string_view dotted);

// `dotted`.`attr`, looked up on first use and kept.
py::handle cached_attr(std::string_view dotted, std::string_view attr);

// Python's print(): writes through sys.stdout, so notebooks, pytest's capture and
// Spark's own output stay in order.
template <typename... Args>
void print(Args&&... args) {
  py::print(std::forward<Args>(args)...);
}

// True when the Python error being handled is an instance of `type`.
bool error_is(const py::error_already_set& err, py::handle type);

// The name of the value's type, as type(value).__name__ gives it ("int", "NoneType").
std::string type_name(py::handle value);

// repr(value) and str(value) as C++ text.
std::string repr_text(py::handle value);
std::string str_text(py::handle value);

}  // namespace velmora
