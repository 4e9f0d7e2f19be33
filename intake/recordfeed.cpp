// velmora.recordfeed: json2reader, the reader of a template's landed JSON files in
// three shapes, chosen by the template's reader name (`data_func`):
// - jsondata_32: event capture files, envelopes written one after another (each after
//   the first on a new line after CR LF); one row per envelope, the fields of its
//   payload `Body` as the columns;
// - jsondata_55: documents whose top level holds an array `people` of objects; one
//   row per element, the element's fields as the columns;
// - jsondata_96: any JSON documents, as Spark's JSON source reads them (multi-line;
//   files of JSON lines line by line).
//
// Each takes one path text or a list of path texts and reads them all into one
// DataFrame, each path as the one file it names, never as a pattern. jsondata_32 and
// jsondata_55 read a local-mount path (/dbfs/...) by its lake path. A file that does
// not parse fails the read with an error naming it.
//
// No value of a file is dropped: jsondata_55 and jsondata_96 read a file of one
// top-level value as before and a file of JSON lines (one value per line) line by
// line, and refuse, naming it, a file of several values otherwise (intake/jsondocs.hpp);
// jsondata_32 cuts a piece of a capture file that holds envelopes one per line into
// its lines, and refuses a piece of several envelopes otherwise.
#include <pybind11/pybind11.h>

#include <string>

#include "jsondocs.hpp"
#include "landed.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::DataFrame;

namespace {

void init(py::object self, py::object spark, py::object sc) {
  self.attr("spark") = std::move(spark);
  self.attr("sc") = std::move(sc);
}

// A field of a frame's schema by its exact name, or None.
py::object field_type(const DataFrame& df, const char* name) {
  for (auto field : df.schema().attr("fields")) {
    if (field.attr("name").cast<std::string>() == name) return field.attr("dataType");
  }
  return py::none();
}

DataFrame multiline_json(const py::object& session, const py::list& paths, const char* what) {
  return intake::read_json_documents(session, spark::read(session).format("json").option("multiLine", true),
                                     paths, true, what);
}

py::object jsondata_32(py::object self, py::object filepath) {
  velmora::print("jsondata_32");
  py::list paths = intake::without_mount(intake::path_list(filepath, "filepath"));
  py::object session = self.attr("spark");
  DataFrame texts = intake::capture_texts(session, intake::literal_paths(paths));
  DataFrame envelopes = intake::parse_envelopes(session, texts, "jsondata_32");
  intake::fail_on_several_values(texts, "jsondata_32");
  if (!intake::is_type(field_type(envelopes, "Body"), "StructType")) {
    throw py::value_error("jsondata_32: no event envelope with a Body object in " +
                          intake::paths_text(paths));
  }
  return envelopes.select({"Body.*"}).py();
}

py::object jsondata_55(py::object self, py::object filepath) {
  velmora::print("jsondata_55");
  py::list paths = intake::without_mount(intake::path_list(filepath, "filepath"));
  DataFrame docs = multiline_json(self.attr("spark"), paths, "jsondata_55");
  intake::fail_on_malformed(docs, "jsondata_55");
  if (!intake::is_type(field_type(docs, "people"), "ArrayType")) {
    throw py::value_error("jsondata_55: no array people in the JSON documents of " +
                          intake::paths_text(paths));
  }
  return docs.select(std::vector<spark::Col>{spark::F("explode", spark::col("people"))})
      .select({"col.*"})
      .py();
}

py::object jsondata_96(py::object self, py::object filepath) {
  velmora::print("jsondata_96");
  velmora::print(filepath);
  py::list paths = intake::path_list(filepath, "filepath");
  DataFrame docs = multiline_json(self.attr("spark"), paths, "jsondata_96");
  intake::fail_on_malformed(docs, "jsondata_96");
  velmora::print("return from jsondata_96 function");
  return docs.py();
}

}  // namespace

PYBIND11_MODULE(recordfeed, m) {
  m.doc() = "The reader of landed JSON files: capture files, people arrays and plain documents.";

  PyClass(m, "json2reader", "Reads a template's landed JSON files into one DataFrame.")
      .def("__init__", &init, py::arg("spark"), py::arg("sc"))
      .def("jsondata_32", &jsondata_32, py::arg("filepath"),
           "Capture files: one row per event envelope, the fields of its Body as columns.")
      .def("jsondata_55", &jsondata_55, py::arg("filepath"),
           "Documents with an array people: one row per element, its fields as columns.")
      .def("jsondata_96", &jsondata_96, py::arg("filepath"),
           "JSON documents as Spark's multi-line JSON source reads them (JSON lines line by line).");
}
