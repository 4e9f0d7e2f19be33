// The JSON text form of structured values sent to the metadata database.
//
// Standard JSON: members in insertion order, ", " between members and elements,
// ": " between a key and its value, no other whitespace. Inside strings `"` and `\`
// are escaped, \b \f \n \r \t are used for those controls, every other character
// outside printable ASCII (below 0x20, above 0x7E) becomes \u with four lower-case
// hex digits (a surrogate pair above U+FFFF), and "/" is left alone. The text is
// therefore pure ASCII. NaN and infinities are written as null (a key holding one
// keeps json.dumps' "NaN"/"Infinity"), a float subclass as its float value, and an
// unpaired surrogate, which is no character, as the visible text \uXXXX (an escaped
// backslash), so that strict parsers such as the database's accept every payload.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmora {
namespace py = pybind11;

// dict -> object, list/tuple -> array, str, int, float, bool, None. Anything else
// raises TypeError naming its type, as json.dumps does.
std::string to_json(py::handle value);

// Appends the quoted, escaped form of a Python str.
void append_json_string(std::string& out, py::handle text);

}  // namespace velmora
