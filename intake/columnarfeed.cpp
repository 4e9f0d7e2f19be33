// velmora.columnarfeed: parquetreader, the reader of a template's landed parquet data
// (folders of part files, or single files).
//
// Nine read methods, named by the template's `data_func`: three plain reads
// (api_1_109, and api_4_113 and api_7_115 forwarding to it), two plain reads that
// also print the header flag (fn_read_parquet, and db_1 forwarding to it), and four
// that reshape one nested layout each by exploding arrays and lifting structure
// fields (`flatten_df`, one level per pass). Every explode keeps a row whose array is
// null or empty, as one row with null in the exploded column. Every step is row-local,
// so input_file_name() still names each row's part file. The read merges the schemas of
// all part files, so a column that only some of them hold keeps its values. Part files
// that give one column two types, and a file that is not parquet, are refused by the
// JVM's failure, its first line naming the files and what is wrong.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "landed.hpp"
#include "readfailure.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::Col;
using spark::DataFrame;
using spark::F;
using spark::col;

namespace {

constexpr const char* kFilePathMessage = "file path is";

void init(py::object self, py::object header, py::object spark) {
  self.attr("header") = std::move(header);
  self.attr("spark") = std::move(spark);
}

// After a read whose part files' schemas do not merge: the first file (in name
// order) that gives a column another type than an earlier file gave it, and that
// earlier file, each read alone without a job (a file's footer), as a text for the
// failure's note; nothing when no two files differ so.
std::optional<std::string> files_of_other_types(const py::object& session, const py::list& paths) {
  auto read = [&session] { return spark::read(session).format("parquet"); };
  struct Seen {
    std::string type, file;
  };
  std::map<std::string, Seen> seen;  // by column name, letter case ignored
  std::vector<std::string> files;
  for (auto file : read().load(intake::literal_paths(paths)).input_files()) files.push_back(file.cast<std::string>());
  std::sort(files.begin(), files.end());
  for (const auto& name : files) {
    py::list one;
    one.append(py::str(name));
    py::object schema = read().load(one).schema();
    py::list fields = schema.attr("fields");
    for (auto field : fields) {
      std::string column = field.attr("name").cast<std::string>();
      std::string type = str_text(field.attr("dataType").attr("simpleString")());
      std::string key = py::str(column).attr("lower")().cast<std::string>();
      auto [at, added] = seen.try_emplace(key, Seen{type, name});
      if (!added && at->second.type != type) {
        return "the parquet files of this read give column " + column + " other types: " +
               at->second.type + " in " + at->second.file + ", " + type + " in " + name;
      }
    }
  }
  return std::nullopt;
}

// The path line and the read of every path in one parquet read, each path as the one
// folder or file it names (never as a pattern). The schemas of all part files, of every
// folder and file of the read, are merged: a column that only some files hold is read
// from them (null in the rows of the others) instead of being left out with its values.
// Files that give one column two types, and a file that is not parquet (or that Spark
// cannot read), are refused by the read's failure, its first line naming them.
DataFrame plain_read(const py::object& self, const py::object& filepath) {
  py::list paths = intake::path_list(filepath, "filepath");
  velmora::print(self.attr("FILE_PATH_MESSAGE"), filepath);
  py::object session = self.attr("spark");
  try {
    return spark::read(session).format("parquet").option("mergeSchema", "true").load(
        intake::literal_paths(paths));
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    std::string text = str_text(err.value());
    if (text.find("CANNOT_MERGE_SCHEMAS") != std::string::npos ||
        text.find("Failed to merge") != std::string::npos) {
      std::optional<std::string> which;
      try {
        which = files_of_other_types(session, paths);
      } catch (py::error_already_set& inner) {
        if (!inner.matches(PyExc_Exception)) throw;
      }
      if (which) intake::refuse_from(err, *which);
      intake::refuse_from(err,
                          "the parquet files of " + intake::paths_text(paths) +
                              " give their columns types that do not merge into one schema");
    }
    if (auto file = intake::failed_read_file(intake::jvm_causes(err))) {
      intake::refuse_from(err, intake::unreadable_file_text("parquet", *file));
    }
    throw;
  }
}

// The column under its own name, one row per element of its array; a null or empty
// array gives one row with null there.
DataFrame explode_in_place(const DataFrame& df, const char* name) {
  return df.with_column(name, F("explode_outer", col(name)));
}

py::object flatten_df(py::object /*self*/, py::object nested_df) {
  DataFrame nested(nested_df);
  std::vector<Col> flat;
  std::vector<std::string> nested_cols;
  for (auto pair : nested_df.attr("dtypes")) {
    std::string name = pair[py::int_(0)].cast<std::string>();
    std::string type = pair[py::int_(1)].cast<std::string>();
    if (type.starts_with("struct")) {
      nested_cols.push_back(name);
    } else {
      flat.push_back(col(name));
    }
  }
  std::vector<Col> selection = flat;
  for (const auto& name : nested_cols) {
    for (const auto& field : nested.select({name + ".*"}).columns()) {
      selection.push_back(col(name + "." + field).alias(name + "_" + field));
    }
  }
  return nested.select(selection).py();
}

py::object api_1_109(py::object self, py::object filepath) {
  return plain_read(self, filepath).py();
}

py::object api_4_113(py::object self, py::object filepath) {
  return self.attr("api_1_109")(filepath);
}

py::object api_7_115(py::object self, py::object filepath) {
  return self.attr("api_1_109")(filepath);
}

py::object fn_read_parquet(py::object self, py::object filepath) {
  velmora::print("header is", intake::truthy(self.attr("header")) ? "true" : "false");
  return plain_read(self, filepath).py();
}

py::object db_1(py::object self, py::object filepath) {
  return self.attr("fn_read_parquet")(filepath);
}

py::object api_3_112(py::object self, py::object filepath) {
  DataFrame df = explode_in_place(plain_read(self, filepath), "counties");
  return explode_in_place(df, "types").py();
}

py::object api_6_114(py::object self, py::object filepath) {
  return explode_in_place(plain_read(self, filepath), "exp").py();
}

py::object api_9_116(py::object self, py::object filepath) {
  DataFrame df = explode_in_place(plain_read(self, filepath), "images");
  return self.attr("flatten_df")(df.py());
}

py::object api_8_117(py::object self, py::object filepath) {
  DataFrame read = plain_read(self, filepath);
  // A row without holidays stays, its holiday fields null.
  DataFrame df(read.py().attr("selectExpr")("*", "explode_outer(holidays)"));
  df = df.select({"*", "col.*"});
  df = DataFrame(df.py().attr("drop")("holidays", "col"));
  df = explode_in_place(df, "type");
  py::object once = self.attr("flatten_df")(df.py());
  return self.attr("flatten_df")(once);
}

}  // namespace

PYBIND11_MODULE(columnarfeed, m) {
  m.doc() = "The reader of landed parquet data, plain or reshaped per nested layout.";

  PyClass(m, "parquetreader", "Reads a template's landed parquet data into one DataFrame.")
      .attr("FILE_PATH_MESSAGE", py::str(kFilePathMessage))
      .def("__init__", &init, py::arg("header"), py::arg("spark"))
      .def("flatten_df", &flatten_df, py::arg("nested_df"),
           "The frame with its structure columns replaced by their fields (one level), "
           "named parent_field, after the other columns.")
      .def("fn_read_parquet", &fn_read_parquet, py::arg("filepath"),
           "Prints the header flag and the paths, and reads every path in one read.")
      .def("db_1", &db_1, py::arg("filepath"), "The same as fn_read_parquet.")
      .def("api_1_109", &api_1_109, py::arg("filepath"),
           "Prints the paths and reads every path in one read.")
      .def("api_4_113", &api_4_113, py::arg("filepath"), "The same as api_1_109.")
      .def("api_7_115", &api_7_115, py::arg("filepath"), "The same as api_1_109.")
      .def("api_3_112", &api_3_112, py::arg("filepath"),
           "The read with counties and then types exploded in place.")
      .def("api_6_114", &api_6_114, py::arg("filepath"), "The read with exp exploded in place.")
      .def("api_9_116", &api_9_116, py::arg("filepath"),
           "The read with images exploded in place, flattened once.")
      .def("api_8_117", &api_8_117, py::arg("filepath"),
           "The read with holidays expanded, type exploded in place, flattened twice.");
}
