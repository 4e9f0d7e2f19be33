#include "velmora/json.hpp"

#include <cmath>

namespace velmora {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDepth = 1000;

void append_u_escape(std::string& out, Py_UCS4 unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void append_code_point(std::string& out, Py_UCS4 c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out += static_cast<char>(c);
  } else if (c > 0xFFFF) {
    Py_UCS4 v = c - 0x10000;
    append_u_escape(out, 0xD800 | (v >> 10));
    append_u_escape(out, 0xDC00 | (v & 0x3FF));
  } else {
    append_u_escape(out, c);
  }
}

std::string float_text(py::handle value) {
  double d = value.cast<double>();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // float's own repr, as json.dumps uses: a float subclass (numpy's float64) would
  // otherwise show its type ("np.float64(1.5)").
  return py::reinterpret_steal<py::str>(PyFloat_Type.tp_repr(value.ptr())).cast<std::string>();
}

// JSON has no NaN or infinities: as values they are written as null, so the text
// stays standard JSON that every parser (the database's included) accepts.
std::string float_value_text(py::handle value) {
  double d = value.cast<double>();
  if (std::isnan(d) || std::isinf(d)) return "null";
  // float's own repr, as json.dumps uses: a float subclass (numpy's float64) would
  // otherwise show its type ("np.float64(1.5)").
  return py::reinterpret_steal<py::str>(PyFloat_Type.tp_repr(value.ptr())).cast<std::string>();
}

bool is_high_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(Py_UCS4 c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_key(std::string& out, py::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    append_json_string(out, key);
  } else if (PyBool_Check(key.ptr())) {
    out += key.ptr() == Py_True ? "\"true\"" : "\"false\"";
  } else if (key.is_none()) {
    out += "\"null\"";
  } else if (PyLong_Check(key.ptr())) {
    out += '"';
    out += py::reinterpret_steal<py::str>(PyLong_Type.tp_repr(key.ptr())).cast<std::string>();
    out += '"';
  } else if (PyFloat_Check(key.ptr())) {
    out += '"' + float_text(key) + '"';
  } else {
    throw py::type_error("keys must be str, int, float, bool or None, not " +
                         py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
  }
}

void append_value(std::string& out, py::handle value, int depth) {
  if (depth > kMaxDepth) throw py::value_error("Circular reference detected");
  PyObject* p = value.ptr();
  if (p == Py_None) {
    out += "null";
  } else if (p == Py_True) {
    out += "true";
  } else if (p == Py_False) {
    out += "false";
  } else if (PyUnicode_Check(p)) {
    append_json_string(out, value);
  } else if (PyLong_Check(p)) {
    out += py::reinterpret_steal<py::str>(PyLong_Type.tp_repr(p)).cast<std::string>();
  } else if (PyFloat_Check(p)) {
    out += float_value_text(value);
  } else if (PyDict_Check(p)) {
    out += '{';
    bool first = true;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      if (!first) out += ", ";
      first = false;
      append_key(out, item.first);
      out += ": ";
      append_value(out, item.second, depth + 1);
    }
    out += '}';
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    out += '[';
    bool first = true;
    for (auto item : value) {
      if (!first) out += ", ";
      first = false;
      append_value(out, item, depth + 1);
    }
    out += ']';
  } else {
    throw py::type_error("Object of type " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() +
                         " is not JSON serializable");
  }
}

}  // namespace

void append_json_string(std::string& out, py::handle text) {
  PyObject* s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  out += '"';
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(PyUnicode_READ(kind, data, i + 1))) {
      // A pair held as two code points: the character it encodes.
      const Py_UCS4 low = PyUnicode_READ(kind, data, ++i);
      append_code_point(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      // An unpaired surrogate is no character: a \u escape of it is text that strict
      // parsers refuse. It is kept visibly as the six characters \uXXXX instead.
      out += '\\';
      append_u_escape(out, c);
    } else {
      append_code_point(out, c);
    }
  }
  out += '"';
}

std::string to_json(py::handle value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

}  // namespace velmora
