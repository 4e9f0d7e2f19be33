// velmora.toolbox: utilityfunction, small utilities that the batch run and the file
// mover share: the row key `id`, the hourly date-partition path and the listing of
// the files below a lake folder (whole tree, or hour folder by hour folder).
//
// Module attributes:
// - `dbutils`: the workspace-utilities handle of the listing, bound once at load. It
//   resolves to DBUtils on the active SparkSession at each use, so the module loads
//   before any session exists; it needs only `fs.ls`.
// - `clock`: the local clock that the date-partition path reads (datetime.now); a test
//   may put a fixed clock in its place.
//
// Loading the module imports pandas, the date-time library, Spark's functions and the
// platform's utilities module (pyspark.dbutils): where one of them is missing the
// module, and every module that imports it at load, does not load.
#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr const char* kModule = "velmora.toolbox";

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }

std::string padded(int value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

// ---------------------------------------------------------------- the handle

// `dbutils` of the module: every attribute is that of DBUtils on the active session.
py::object session_utilities_getattr(py::object /*self*/, py::str name) {
  std::string n = name;
  // Python's own protocol probes (copy, pickle, repr helpers) are not forwarded.
  if (n.size() > 4 && n.starts_with("__") && n.ends_with("__")) throw py::attribute_error(n);
  py::object session = cached_attr("pyspark.sql", "SparkSession").attr("active")();
  return platform_dbutils(session).attr(name);
}

py::str session_utilities_repr(py::object /*self*/) {
  return py::str("<workspace utilities of the active SparkSession>");
}

// ---------------------------------------------------------------- construction

void init(py::object self, py::object dbcon, py::object source_dl_layer, py::object dest_dl_layer,
          py::object sourcename) {
  self.attr("con") = std::move(dbcon);
  self.attr("source_dl_layer") = std::move(source_dl_layer);
  self.attr("dest_dl_layer") = std::move(dest_dl_layer);
  self.attr("sourcename") = std::move(sourcename);
}

// ---------------------------------------------------------------- row key

py::object fn_addindex(py::object /*self*/, py::object data) {
  // One withColumn: an existing column of that name (any case) is replaced in place.
  // The batch run refuses landed rows that carry such a column before it calls this
  // (qualityrun), so no landed values are ever replaced by the key there.
  return spark::DataFrame(data).with_column("id", spark::F("monotonically_increasing_id")).py();
}

// ---------------------------------------------------------------- date partition

py::str fn_put_datepartition(py::object /*self*/) {
  // One reading of the clock, so an hour boundary never mixes two hours.
  py::object now = module_attr("clock")();
  std::string path = "/" + padded(now.attr("year").cast<int>(), 4) + "/" +
                     padded(now.attr("month").cast<int>(), 2) + "/" +
                     padded(now.attr("day").cast<int>(), 2) + "/" +
                     padded(now.attr("hour").cast<int>(), 2) + "/";
  return py::str(path);
}

// ---------------------------------------------------------------- listing

// Every file below ls_path, depth first: a folder's own files, then each sub-folder's.
py::list get_dir_content(const py::object& fs, const py::object& ls_path) {
  velmora::print("ls path is", ls_path);
  py::object listed = fs.attr("ls")(ls_path);
  velmora::print("dir path is", listed);
  py::list entries(listed);

  py::list below;
  for (auto entry : entries) {
    py::object entry_path = entry.attr("path");
    if (py::bool_(entry.attr("isDir")()) && entry_path.not_equal(ls_path)) {
      for (auto p : get_dir_content(fs, entry_path)) below.append(p);
    }
  }
  py::list files;
  for (auto entry : entries) {
    if (!py::bool_(entry.attr("isDir")())) files.append(entry.attr("path"));
  }
  for (auto p : below) files.append(p);
  return files;
}

std::string created_time(const std::string& local) {
  std::string where = mounted_path(local);
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, local.c_str());
    throw py::error_already_set();
  }
  std::time_t t = st.st_ctim.tv_sec;
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) throw py::value_error("ctime of " + local + " is out of range");
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One FileListingRecord per listed entry path, in order.
py::list build_records(const py::list& lst_files) {
  py::list records;
  for (auto item : lst_files) {
    std::string entry = py::str(item).cast<std::string>();
    std::string local = mount_form(entry);
    py::dict record;
    record["CreatedTime"] = py::str(created_time(local));
    auto slash = entry.rfind('/');
    record["FileName"] = py::str(slash == std::string::npos ? entry : entry.substr(slash + 1));
    record["FilePath"] = py::str(local);
    records.append(record);
  }
  return records;
}

py::list fn_get_list_of_paths(py::object /*self*/, py::object path, py::object start, py::object end) {
  py::object fs = module_attr("dbutils").attr("fs");
  py::list lst_files;

  if (start.is_none()) {
    for (auto p : get_dir_content(fs, path)) lst_files.append(p);
    return build_records(lst_files);
  }

  py::object instants = cached_module("pandas").attr("date_range")(
      py::arg("start") = start, py::arg("end") = end, py::arg("freq") = "h");
  py::list result;
  for (auto instant : instants) {
    py::object fullpath = path + py::str("/" + padded(instant.attr("year").cast<int>(), 4) + "/" +
                                         padded(instant.attr("month").cast<int>(), 2) + "/" +
                                         padded(instant.attr("day").cast<int>(), 2) + "/" +
                                         padded(instant.attr("hour").cast<int>(), 2));
    velmora::print(fullpath);
    try {
      py::list hour_files = get_dir_content(fs, fullpath);
      for (auto p : hour_files) lst_files.append(p);
      result = build_records(lst_files);
    } catch (py::error_already_set& e) {
      // Ordinary errors skip the hour; an interruption or an exit request passes.
      if (!e.matches(PyExc_Exception)) throw;
      print_failure(e);
    } catch (const std::exception& e) {
      print_failure(e);
    }
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(toolbox, m) {
  m.doc() = "Row key, date-partition paths and file listing of the lake.";

  cached_module("pandas");
  cached_module("datetime");
  cached_module("pyspark.sql.functions").attr("monotonically_increasing_id");
  py::module_::import("pyspark.dbutils");

  m.attr("clock") = cached_module("datetime").attr("datetime").attr("now");

  PyClass handle(m, "_SessionUtilities",
                 "The workspace utilities of the active SparkSession (DBUtils), looked up at "
                 "each use.");
  handle.def("__getattr__", &session_utilities_getattr, py::arg("name"))
      .def("__repr__", &session_utilities_repr);
  m.attr("dbutils") = handle.type()();

  PyClass(m, "utilityfunction", "Utilities shared by the batch run and the file mover.")
      .def("__init__", &init, py::arg("dbcon"), py::arg("source_dl_layer"),
           py::arg("dest_dl_layer"), py::arg("sourcename"))
      .def("fn_addindex", &fn_addindex, py::arg("data"),
           "data with the row key id (monotonically_increasing_id) as its last column.")
      .def("fn_put_datepartition", &fn_put_datepartition,
           "The current hour's folder path, /YYYY/MM/DD/HH/, from the local clock.")
      .def("fn_get_list_of_paths", &fn_get_list_of_paths, py::arg("path"), py::arg("start"),
           py::arg("end"),
           "Creation time, name and local-mount path of every file below path: the whole "
           "tree when start is None, else the hour folders from start to end.");
}
