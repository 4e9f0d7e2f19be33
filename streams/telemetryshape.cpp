// velmora.telemetryshape: iotschema, the schema provider of the Event Hubs reader
// (velmora.telemetryfeed). The template id selects the schema:
// - "32", IoT production events: a pair of schemas inferred at each call from the
//   sample capture file at the setting iot_sample_path (dataset schema, Body schema);
// - "57", device telemetry: a fixed DDL text;
// - "66", "67" and "68": the StructType stored as a Spark JSON schema file at the path
//   the reader was given.
// Ids are matched by exact text equality (the number 32 is not the text "32").
//
// The sample capture file: IoT hub messages as captured to storage, one JSON object each
// (beginning with {"EnqueuedTimeUtc":), separated by CR LF. The records are split and
// read with Spark's own text and JSON readers, without Python workers.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "velmora/python.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/platform.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
namespace S = velmora::spark;

namespace {

constexpr std::string_view kRecordStart = "{\"EnqueuedTimeUtc\":";
constexpr std::string_view kSeparator = "\r\n{\"EnqueuedTimeUtc\":";

constexpr const char* kBodyFields[] = {
    "DMC",     "EventName", "Eventid",    "Identifier",     "Result_State", "batch_no",  "line_no",
    "part_no", "plant",     "process_no", "product_family", "station_no",   "timestamp", "timezone",
};

// The feed-57 schema, character for character (13 blanks after "humidity double,").
constexpr const char* kSchema57 =
    "timestamp timestamp, deviceId string, temperature double, humidity double,             "
    "windspeed double, winddirection string, rpm double, angle double";

// The setting iot_sample_path; an empty value counts as none (the setting's default).
std::string sample_path() {
  py::object v = setting("iot_sample_path");
  std::string path = v.is_none() ? std::string() : str_text(v);
  return path.empty() ? str_text(setting_default("iot_sample_path")) : path;
}

// ---------------------------------------------------------------- capture records

// The records of one capture text: split at every CR LF followed by {"EnqueuedTimeUtc":,
// which is put back in front of every piece but the first.
py::list split_capture_records(const std::string& text) {
  py::list out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t hit = text.find(kSeparator, start);
    std::string piece = text.substr(start, hit == std::string::npos ? std::string::npos : hit - start);
    out.append(py::str(first ? piece : std::string(kRecordStart) + piece));
    first = false;
    if (hit == std::string::npos) break;
    start = hit + kSeparator.size();
  }
  return out;
}

// The regular expression of the separator, every character literal.
std::string separator_pattern() {
  std::string p;
  for (char c : kSeparator) {
    if (c == '\r') {
      p += "\\r";
    } else if (c == '\n') {
      p += "\\n";
    } else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      p += '\\';
      p += c;
    } else {
      p += c;
    }
  }
  return p;
}

// One pass over the sample: every file read whole, split into records, and the records
// read by Spark's JSON reader, which infers one schema from all of them.
S::DataFrame sample_records(const py::object& session) {
  S::DataFrame texts = S::read(session).format("text").option("wholetext", true).load(sample_path());
  S::DataFrame pieces = texts.select(
      {S::F("posexplode", S::F("split", S::col("value"), separator_pattern(), -1))});
  S::DataFrame records = pieces.select(
      {S::when(S::col("pos") == S::lit(0), S::col("col"))
           .otherwise(S::F("concat", S::lit(kRecordStart), S::col("col")))
           .alias("value")});
  return S::DataFrame(session.attr("read").attr("json")(records.py()));
}

// ---------------------------------------------------------------- the provider

void init(py::object self, py::object spark, py::object fnt_id, py::object fschema) {
  self.attr("spark") = spark;
  self.attr("sc") = spark.attr("sparkContext");
  self.attr("fnt_id") = std::move(fnt_id);
  self.attr("fileschema") = std::move(fschema);
}

py::object get_iot_schema(py::object self) {
  py::object id = self.attr("fnt_id");
  if (id.equal(py::str("32"))) return self.attr("get_schemas_32")();
  if (id.equal(py::str("57"))) return self.attr("get_schemas_57")();
  if (id.equal(py::str("67"))) return self.attr("get_schemas_67")();
  if (id.equal(py::str("66"))) return self.attr("get_schemas_67")();
  if (id.equal(py::str("68"))) return self.attr("get_schemas_68")();
  fail_argument_value("fnt_id", "names no IoT feed (the feeds are '32', '57', '66', '67' and '68')",
                      id);
}

py::tuple get_schemas_32(py::object self) {
  py::object session = self.attr("spark");
  S::DataFrame dataset = sample_records(session).with_column("current_timestamp",
                                                             S::F("current_timestamp"));
  py::object dataset_schema = dataset.schema();

  std::vector<S::Col> body;
  for (const char* field : kBodyFields) body.push_back(S::col(std::string("Body.") + field));
  py::object body_schema = sample_records(session).select(body).schema();
  return py::make_tuple(dataset_schema, body_schema);
}

py::str get_schemas_57(py::object /*self*/) { return py::str(kSchema57); }

// The StructType of the Spark JSON schema file `fileschema`, read on the driver.
py::object get_schemas_67(py::object self) {
  py::object fh = cached_attr("builtins", "open")(self.attr("fileschema"), "r",
                                                    py::arg("encoding") = "utf-8");
  py::object text;
  try {
    text = fh.attr("read")();
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();
  py::object parsed = cached_attr("json", "loads")(text);
  return cached_attr("pyspark.sql.types", "StructType").attr("fromJson")(parsed);
}

// Feed "68" keeps its schema in the schema file, as feed "67" does.
py::object get_schemas_68(py::object self) { return get_schemas_67(std::move(self)); }

}  // namespace

PYBIND11_MODULE(telemetryshape, m) {
  m.doc() = "Schemas of the IoT (Event Hubs) feeds.";
  cached_attr("pyspark.sql.types", "StructType");
  cached_attr("json", "loads");

  m.def("split_capture_records", &split_capture_records, py::arg("text"),
        "The records of one capture text: split at CR LF before {\"EnqueuedTimeUtc\":, "
        "which is put back in front of every record but the first.");

  PyClass(m, "iotschema", "Schema provider of the Event Hubs reader, by template id.")
      .def("__init__", &init, py::arg("spark"), py::arg("fnt_id"), py::arg("fschema"))
      .def("get_iot_schema", &get_iot_schema,
           "The schema of the feed fnt_id names: a pair for \"32\", a DDL text for \"57\", "
           "the schema file's StructType for \"66\", \"67\" and \"68\".")
      .def("get_schemas_32", &get_schemas_32,
           "(dataset schema, Body schema) inferred from the sample capture file at the "
           "setting iot_sample_path.")
      .def("get_schemas_57", &get_schemas_57, "The device-telemetry schema as a DDL text.")
      .def("get_schemas_67", &get_schemas_67, "The StructType of the schema file fileschema.")
      .def("get_schemas_68", &get_schemas_68, "The StructType of the schema file fileschema.");
}
