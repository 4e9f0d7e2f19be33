// Python classes whose methods are C++ functions.
//
// The classes of velmora are ordinary Python classes (made with type()), so that
// their attributes are real instance attributes that callers can read and change,
// they pickle by reference for Spark's workers, and a class may derive from a Python
// class such as pyspark's StreamingQueryListener. Only the methods are compiled.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace velmora {
namespace py = pybind11;

class PyClass {
 public:
  // Creates the class `name` in module `m` (bases default to (object,)).
  PyClass(py::module_& m, const char* name, const char* doc = nullptr,
          py::tuple bases = py::tuple());

  // An instance method; the C++ function takes `py::object self` first. Extra
  // annotations (py::arg, py::doc, ...) name the arguments after self.
  template <typename Func, typename... Extra>
  PyClass& def(const char* name, Func&& f, const Extra&... extra) {
    // pybind11 treats any function named __init__ or __setstate__ as the constructor
    // of a pybind11 class; these classes are plain Python classes, so such methods
    // are compiled under another name and stored under theirs.
    const char* compiled_name = internal_name(name);
    py::cpp_function fn(std::forward<Func>(f), py::name(compiled_name), py::is_method(cls_),
                        py::sibling(own_attr(name)), extra...);
    cls_.attr(name) = fn;
    return *this;
  }

  // A static method.
  template <typename Func, typename... Extra>
  PyClass& def_static(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls_),
                        py::sibling(own_attr(name)), extra...);
    cls_.attr(name) = py::staticmethod(fn);
    return *this;
  }

  // A plain class attribute.
  PyClass& attr(const char* name, py::object value) {
    cls_.attr(name) = std::move(value);
    return *this;
  }

  const py::object& type() const { return cls_; }

 private:
  static const char* internal_name(const char* name);
  py::object own_attr(const char* name) const;
  py::object cls_;
};

}  // namespace velmora
