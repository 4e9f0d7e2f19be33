// velmora.topicshape: kafkaschema, the schema provider of the Kafka stream reader. It
// answers, for the template id it was made with, the Spark struct type into which the
// JSON messages of that Kafka feed are parsed.
//
// The Kafka feeds of templates "172" and "215" share one record of 14 nullable fields,
// named in byte order (so the upper-case DOB comes first). Ids are matched by exact
// text equality: no trimming, no case folding, and the number 172 is not the text "172".
#include <pybind11/pybind11.h>

#include <utility>

#include "velmora/python.hpp"
#include "velmora/pyclass.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

py::object types(const char* name) {
  return py::reinterpret_borrow<py::object>(cached_attr("pyspark.sql.types", name));
}

void init(py::object self, py::object spark, py::object fnt_id) {
  self.attr("spark") = spark;
  self.attr("sc") = spark.attr("sparkContext");
  self.attr("fnt_id") = std::move(fnt_id);
}

py::object get_kafka_schema(py::object self) {
  py::object id = self.attr("fnt_id");
  if (id.equal(py::str("172"))) return self.attr("get_schemas_172")();
  if (id.equal(py::str("215"))) return self.attr("get_schemas_215")();
  return py::none();
}

// KafkaFeedRecord: a new StructType at every call.
py::object get_schemas_172(py::object /*self*/) {
  static const std::pair<const char*, const char*> fields[] = {
      {"DOB", "StringType"},       {"address", "StringType"},    {"currency_code", "StringType"},
      {"date_time", "StringType"}, {"email", "StringType"},      {"firstname", "StringType"},
      {"iseligible", "BooleanType"}, {"job", "StringType"},      {"lastname", "StringType"},
      {"phoneno", "StringType"},   {"randomdata", "LongType"},   {"ssn", "StringType"},
      {"state", "StringType"},     {"website", "StringType"},
  };
  py::list out;
  for (const auto& [name, type] : fields) {
    out.append(types("StructField")(name, types(type)(), py::arg("nullable") = true));
  }
  return types("StructType")(out);
}

py::object get_schemas_215(py::object self) { return self.attr("get_schemas_172")(); }

}  // namespace

PYBIND11_MODULE(topicshape, m) {
  m.doc() = "Schema of the Kafka feeds.";
  for (const char* name : {"StructField", "StructType", "StringType", "BooleanType", "LongType"}) {
    cached_attr("pyspark.sql.types", name);
  }

  PyClass(m, "kafkaschema", "The record of a Kafka feed, by template id.")
      .def("__init__", &init, py::arg("spark"), py::arg("fnt_id"))
      .def("get_kafka_schema", &get_kafka_schema,
           "The feed's StructType for template \"172\" or \"215\", else None.")
      .def("get_schemas_172", &get_schemas_172,
           "The record of the Kafka feeds: 14 nullable fields, DOB to website.")
      .def("get_schemas_215", &get_schemas_215, "The same record as get_schemas_172.");
}
