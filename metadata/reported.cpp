/*
 * Prints a Python failure's value, or a C++ exception's what() text, through velmora::print.
 */
#include "reported.hpp"

#include "velmora/imports.hpp"

namespace velmora::metadata {

void print_failure(const py::error_already_set& err) { velmora::print(err.value()); }

void print_failure(const std::exception& err) { velmora::print(err.what()); }

}  // namespace velmora::metadata
