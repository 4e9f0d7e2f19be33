// Modules whose load must let a Python failure through as it is.
//
// PYBIND11_MODULE turns every failure of a module's body into "ImportError:
// initialization failed" (the failure as its cause). A job module whose load runs the
// job must instead end with the job's own error (a NameError for a name the host
// lacks, a streaming query's failure), as a Python module's body would:
//
//   VELMORA_PASSTHROUGH_MODULE(dashpushjob, "doc", m) { ... body using m ... }
//
// The module is made with multi-phase initialisation (as PYBIND11_MODULE does); a
// failing body leaves the module unregistered, so importing it again runs it again.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#define VELMORA_PASSTHROUGH_MODULE(name, doc, var)                                          \
  static void velmora_body_##name(::pybind11::module_& var);                               \
  static int velmora_exec_##name(PyObject* module) {                                       \
    try {                                                                                  \
      ::pybind11::module_ m = ::pybind11::reinterpret_borrow<::pybind11::module_>(module); \
      velmora_body_##name(m);                                                              \
      return 0;                                                                            \
    } catch (::pybind11::error_already_set & e) {                                          \
      e.restore();                                                                         \
    } catch (const ::pybind11::builtin_exception& e) {                                     \
      e.set_error();                                                                       \
    } catch (const std::exception& e) {                                                    \
      PyErr_SetString(PyExc_RuntimeError, e.what());                                       \
    }                                                                                      \
    return -1;                                                                             \
  }                                                                                        \
  static PyModuleDef_Slot velmora_slots_##name[] = {                                       \
      {Py_mod_exec, reinterpret_cast<void*>(&velmora_exec_##name)}, {0, nullptr}};         \
  static PyModuleDef velmora_def_##name = {PyModuleDef_HEAD_INIT, #name, doc, 0, nullptr,   \
                                           velmora_slots_##name, nullptr, nullptr,         \
                                           nullptr};                                       \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                   \
    return PyModuleDef_Init(&velmora_def_##name);                                          \
  }                                                                                        \
  static void velmora_body_##name(::pybind11::module_& var)
