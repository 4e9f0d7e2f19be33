#include "velmora/host.hpp"

#include "velmora/imports.hpp"

namespace velmora {

py::object get_dbutils(py::handle spark) {
  // Same rule as "from pyspark.dbutils import DBUtils": a module that cannot be
  // imported or that lacks the name is an import failure; everything else (a module
  // that fails while loading with another error, a failing DBUtils(spark)) propagates.
  py::object dbutils_class;
  py::object platform;
  try {
    // Not cached: the platform module may come and go between calls (a notebook
    // attached to another cluster, a test that hides it).
    platform = py::module_::import("pyspark.dbutils");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  if (platform) {
    try {
      dbutils_class = platform.attr("DBUtils");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
  }
  if (dbutils_class) return dbutils_class(spark);

  py::object shell = py::module_::import("IPython").attr("get_ipython")();
  if (shell.is_none()) {
    throw py::import_error(
        "no workspace utilities: pyspark.dbutils cannot be imported and no notebook shell "
        "is running to provide 'dbutils'");
  }
  py::object ns = shell.attr("user_ns");
  if (!ns.contains("dbutils")) {
    throw py::key_error("dbutils");
  }
  return ns.attr("__getitem__")("dbutils");
}

py::object read_secret(py::handle dbutils, const char* scope, const char* key) {
  return dbutils.attr("secrets").attr("get")(py::arg("scope") = scope, py::arg("key") = key);
}

}  // namespace velmora
