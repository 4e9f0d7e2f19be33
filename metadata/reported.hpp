// Readers that report their own failures: they print the failure's text alone and
// return no value instead of raising.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace velmora::metadata {
namespace py = pybind11;

// Prints the text of a failure, as print(exception) shows it.
void print_failure(const py::error_already_set& err);
void print_failure(const std::exception& err);

// Runs `body` and returns its result; when it fails, prints the failure and returns
// None. Only failures that Python's `except Exception` would catch are reported: an
// interruption (KeyboardInterrupt, SystemExit) propagates.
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

}  // namespace velmora::metadata
