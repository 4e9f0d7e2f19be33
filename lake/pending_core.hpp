// For lifting into the shared layer (velmora/errors.hpp or platform.hpp): the check of
// a name that becomes one folder of a lake path. The source-system name of the
// configuration reader and the probe folder name of the rule engine are checked the
// same way today, each by a copy of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "velmora/errors.hpp"

namespace velmora {
namespace py = pybind11;

// The text of `value`, which must name exactly one folder: TypeError when it is no
// text, ValueError when it is empty or holds "/", "\" or "..", so that it can neither
// climb out of the folder it is joined to nor reach below another one.
inline std::string require_folder_name(py::handle value, std::string_view what) {
  std::string text = require_text(value, what, " to go into a lake path");
  if (text.empty() || text.find_first_of("/\\") != std::string::npos ||
      text.find("..") != std::string::npos) {
    fail_argument_value(what, "must be one folder name (not empty, no '/', '\\' or '..')", value);
  }
  return text;
}

}  // namespace velmora
