// The workspace-utilities handle (secrets, file system) of the platform.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// DBUtils(spark) from the platform's pyspark.dbutils; when that module or the name
// cannot be imported, the "dbutils" entry of the notebook shell's namespace. Any other
// failure propagates.
py::object get_dbutils(py::handle spark);

// dbutils.secrets.get(scope=..., key=...).
py::object read_secret(py::handle dbutils, const char* scope, const char* key);

}  // namespace velmora
