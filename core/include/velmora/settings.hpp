// Deployment settings: endpoints and paths that differ between the workspace and a
// local platform. None of them is a secret.
//
// A setting NAME is read from, in this order: the environment variable
// VELMORA_<NAME in upper case>; the JSON file named by VELMORA_SETTINGS, else
// settings.json in the state folder (VELMORA_STATE_DIR, else ~/.velmora); the default.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace velmora {
namespace py = pybind11;

// The value, or None when the setting has neither a value nor a default.
py::object setting(std::string_view name);

// The value as text; raises RuntimeError naming the setting when it has none.
std::string setting_text(std::string_view name);

// The value as a flag ("true"/"false", "1"/"0", "yes"/"no" or a JSON boolean).
bool setting_flag(std::string_view name);

}  // namespace velmora
