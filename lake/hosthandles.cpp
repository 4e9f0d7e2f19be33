// velmora.hosthandles: getsparkutils, the batch run's workspace-utilities handle.
//
// The handle is chosen by the session setting "spark.databricks.service.client.enabled":
// "true" (exactly) takes the platform's DBUtils on the session, anything else the
// "dbutils" of the running notebook shell. There is no fallback between the two, and
// nothing is caught: a lookup that fails fails the construction.
//
// Loading the module imports nothing; the platform's module and IPython are imported
// at the moment of the lookup.
#include <pybind11/pybind11.h>

#include "velmora/platform.hpp"
#include "velmora/pyclass.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr const char* kClientSetting = "spark.databricks.service.client.enabled";

py::object get_db_utils(py::object self) {
  py::object spark = self.attr("spark");
  // No default: an unset setting fails with Spark's own missing-setting error.
  py::object enabled = spark.attr("conf").attr("get")(kClientSetting);
  if (py::isinstance<py::str>(enabled) && enabled.cast<std::string>() == "true") {
    return platform_dbutils(spark);
  }
  py::object ns = shell_namespace();
  if (ns.is_none()) {
    throw py::attribute_error(std::string("no notebook shell is running to provide 'dbutils', and ") +
                              kClientSetting + " is not \"true\"");
  }
  return shell_dbutils(ns);
}

void init(py::object self, py::object spark) {
  self.attr("spark") = std::move(spark);
  self.attr("dbutils") = self.attr("get_db_utils")();
}

py::object nav(py::object self, py::object a) {
  self.attr("a") = a;
  return a + py::int_(6);
}

}  // namespace

PYBIND11_MODULE(hosthandles, m) {
  m.doc() = "The batch run's workspace-utilities handle.";

  PyClass(m, "getsparkutils",
          "Finds the workspace-utilities handle of a SparkSession once, at construction, "
          "and keeps it as the attribute dbutils.")
      .def("__init__", &init, py::arg("spark"))
      .def("get_db_utils", &get_db_utils,
           "The handle: DBUtils on the session when spark.databricks.service.client.enabled "
           "is \"true\", else the running notebook shell's dbutils.");

  PyClass(m, "abc", "A small helper class: nav(a) keeps a and returns a + 6.")
      .def("nav", &nav, py::arg("a"), "Stores a as the attribute a and returns a + 6.");
}
