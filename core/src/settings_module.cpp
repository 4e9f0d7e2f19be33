// velmora._settings: the deployment settings as velmora reads them (environment,
// settings file, default), for the local platform's scripts that must agree with the
// package on a setting. Not part of the public interface.
#include <pybind11/pybind11.h>

#include <string>

#include "velmora/platform.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_settings, m) {
  m.doc() = "The deployment settings as velmora reads them.";
  m.def(
      "setting", [](const std::string& name) { return velmora::setting(name); }, py::arg("name"),
      "The value of the deployment setting NAME: the environment variable "
      "VELMORA_<NAME upper-case>, the settings file, the default; None when none gives one.");
  m.def(
      "setting_default", [](const std::string& name) { return velmora::setting_default(name); },
      py::arg("name"), "The default of the deployment setting NAME, or None.");
}
