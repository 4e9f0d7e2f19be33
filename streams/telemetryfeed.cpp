// velmora.telemetryfeed: datareader, the Event Hubs stream reader of IoT telemetry. It
// returns an unstarted streaming DataFrame shaped for the template's feed, or None
// when the template id names no feed; the caller adds sink, checkpoint and trigger.
//
// Feeds: "32" (production events of one configured device), "57" (device readings),
// "67" and "68" (body parsed with the schema file's StructType) and "66" (as "67", with
// every body byte read as the character of the same code). The schemas come from
// velmora.telemetryshape.
//
// The connection string reaches the source only in the connector's encrypted form
// (EventHubsUtils.encrypt in the driver's JVM); nothing here prints or keeps it.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "velmora/python.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
namespace S = velmora::spark;

namespace {

constexpr const char* kBodyPaths[] = {
    "Body.DMC",       "Body.EventName",      "Body.Eventid",    "Body.Identifier", "Body.Result_State",
    "Body.batch_no",  "Body.line_no",        "Body.part_no",    "Body.plant",      "Body.process_no",
    "Body.product_family", "Body.station_no", "Body.timestamp", "Body.timezone",
};
constexpr const char* kDeviceId = "iothub-connection-device-id";

void init(py::object self, py::object spark, py::object iotdata, py::object FNT_ID,
          py::object fileschema) {
  self.attr("spark") = spark;
  self.attr("iotdata") = iotdata;
  self.attr("sc") = spark.attr("sparkContext");
  self.attr("FNT_ID") = FNT_ID;
  self.attr("fschema") = fileschema;
  self.attr("iot_obj") =
      py::module_::import("velmora.telemetryshape").attr("iotschema")(spark, FNT_ID, fileschema);
  self.attr("EVENTHUBS_CONNECTION_STRING") = py::str("eventhubs.connectionString");
  self.attr("EVENTHUBS_CONSUMER_GROUP") = py::str("eventhubs.consumerGroup");
  self.attr("READING_ALL_COLUMNS") = py::str("reading.*");
}

// The three options of the source, in the order connection string (encrypted), hub
// name, consumer group. A missing key of the row is a KeyError naming it.
py::dict eh_conf(const py::object& self) {
  py::object row = self.attr("iotdata");
  py::object conn = row[py::str("connectionString")];
  py::object hub = row[py::str("eventhubname")];
  py::object utils = self.attr("sc").attr("_jvm").attr("org").attr("apache").attr("spark")
                         .attr("eventhubs").attr("EventHubsUtils");
  // The connector's failure texts must not carry the connection string it was given.
  py::object encrypted =
      without_secrets(secret_texts({conn}), [&] { return py::object(utils.attr("encrypt")(conn)); });
  py::dict conf;
  conf[self.attr("EVENTHUBS_CONNECTION_STRING")] = encrypted;
  conf["ehName"] = hub;
  conf[self.attr("EVENTHUBS_CONSUMER_GROUP")] = row[py::str("consumergroup")];
  return conf;
}

S::Reader source(const py::object& self, const py::dict& conf) {
  return S::read_stream(self.attr("spark")).format("eventhubs").options(conf);
}

py::object ask_provider(const py::object& self) { return self.attr("iot_obj").attr("get_iot_schema")(); }

// The two items of the provider's answer for feed "32", as Python's unpacking takes them.
std::pair<py::object, py::object> unpack_pair(const py::object& answer) {
  std::vector<py::object> items;
  py::iterator it;
  try {
    it = py::iter(answer);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error("cannot unpack non-iterable " + type_name(answer) + " object");
  }
  for (; it != py::iterator::sentinel(); ++it) {
    items.push_back(py::reinterpret_borrow<py::object>(*it));
    if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  }
  if (items.size() < 2) {
    throw py::value_error("not enough values to unpack (expected 2, got " +
                          std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

py::object iotdatareader_32(py::object self) {
  auto [dataset_schema, body_schema] = unpack_pair(ask_provider(self));
  self.attr("dataset_schema") = dataset_schema;
  self.attr("body_schema") = body_schema;
  py::dict conf = eh_conf(self);
  S::DataFrame df = source(self, conf).schema(dataset_schema).option("rowsPerBatch", 10).load();
  df = df.with_column("Body", S::F("from_json", S::col("Body").cast("string"), body_schema));
  std::vector<S::Col> cols;
  for (const char* path : kBodyPaths) cols.push_back(S::col(path));
  cols.push_back(S::col(std::string("SystemProperties.") + kDeviceId).alias(kDeviceId));
  df = df.select(cols).alias("leftpart");
  py::object device = self.attr("iotdata")[py::str("DeviceId")];
  df = df.where(S::col(kDeviceId) == S::lit(device));
  return df.drop(kDeviceId).py();
}

py::object iotdatareader_57(py::object self) {
  py::dict conf = eh_conf(self);
  py::object schema = ask_provider(self);
  S::DataFrame df = source(self, conf).load();
  df = df.with_column("reading", S::F("from_json", S::col("body").cast("string"), schema));
  df = df.select({"reading.deviceId", "reading.temperature", "reading.humidity"});
  velmora::print("Printing schema from IOT source  ");
  df.py().attr("printSchema")();
  return df.py();
}

py::object iotdatareader_67(py::object self) {
  py::dict conf = eh_conf(self);
  py::object schema = ask_provider(self);
  S::DataFrame df = source(self, conf).option("rowsPerBatch", 500).load();
  df = df.with_column("reading", S::F("from_json", S::col("body").cast("string"), schema));
  return df.select({py::str(self.attr("READING_ALL_COLUMNS")).cast<std::string>()}).py();
}

// Every body byte becomes the character of the same code (U+0000 to U+00FF): exactly
// what convertCase gives, as Spark's own ISO-8859-1 decoding, without Python workers.
py::object iotdatareader_66(py::object self) {
  py::dict conf = eh_conf(self);
  py::object schema = ask_provider(self);
  S::DataFrame df = source(self, conf).option("rowsPerBatch", 500).load();
  df = df.with_column("convereted", S::F("decode", S::col("Body"), "ISO-8859-1"));
  df = df.with_column("reading", S::F("from_json", S::col("convereted").cast("string"), schema));
  return df.select({py::str(self.attr("READING_ALL_COLUMNS")).cast<std::string>()}).py();
}

py::object streamreader(py::object self) {
  py::object id = self.attr("FNT_ID");
  if (id.equal(py::str("32"))) return self.attr("iotdatareader_32")();
  if (id.equal(py::str("57"))) return self.attr("iotdatareader_57")();
  if (id.equal(py::str("67")) || id.equal(py::str("68"))) return self.attr("iotdatareader_67")();
  if (id.equal(py::str("66"))) return self.attr("iotdatareader_66")();
  return py::none();
}

// ---------------------------------------------------------------- convertCase

// The text of the characters whose codes are the elements of encr_val, in order.
py::str convert_case(py::object encr_val) {
  std::u32string codes;
  for (auto item : encr_val) {
    if (PyLong_CheckExact(item.ptr())) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
      if (!overflow && v >= 0 && v <= 0x10FFFF) {
        codes.push_back(static_cast<char32_t>(v));
        continue;
      }
    }
    // Anything else gets chr()'s own verdict: TypeError or ValueError.
    py::str one = cached_attr("builtins", "chr")(item);
    codes.push_back(static_cast<char32_t>(PyUnicode_ReadChar(one.ptr(), 0)));
  }
  PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, codes.data(),
                                             static_cast<Py_ssize_t>(codes.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// datareader.convertCase is an object of this class: callable like the function, and
// pickled as a reference to the class attribute, so a user-defined function over it
// runs on Spark's workers.
py::str class_function_call(py::object /*self*/, py::object encr_val) { return convert_case(std::move(encr_val)); }

py::tuple class_function_reduce(py::object /*self*/) {
  py::object cls = py::module_::import("velmora.telemetryfeed").attr("datareader");
  return py::make_tuple(cached_attr("builtins", "getattr"), py::make_tuple(cls, "convertCase"));
}

}  // namespace

PYBIND11_MODULE(telemetryfeed, m) {
  m.doc() = "Event Hubs stream reader of the IoT feeds.";
  py::module_::import("velmora.telemetryshape");
  cached_attr("pyspark.sql.functions", "from_json");

  PyClass convert(m, "_ConvertCase", "The static method datareader.convertCase.");
  convert.def("__call__", &class_function_call, py::arg("encr_val"))
      .def("__reduce__", &class_function_reduce);
  py::object convert_case_obj = convert.type()();
  convert_case_obj.attr("__doc__") =
      py::str("convertCase(encr_val): the text of the characters whose codes are the "
              "integers of encr_val, in order (byte 233 gives U+00E9).");

  PyClass(m, "datareader", "Event Hubs stream reader of one IoT feed, chosen by template id.")
      .def("__init__", &init, py::arg("spark"), py::arg("iotdata"), py::arg("FNT_ID"),
           py::arg("fileschema"))
      .def("streamreader", &streamreader,
           "The feed's unstarted streaming DataFrame for template \"32\", \"57\", \"66\", "
           "\"67\" or \"68\"; None for any other id.")
      .def("iotdatareader_32", &iotdatareader_32,
           "Production events of the configured device (DeviceId), 14 body fields.")
      .def("iotdatareader_57", &iotdatareader_57,
           "Device readings: deviceId, temperature, humidity; prints the schema.")
      .def("iotdatareader_67", &iotdatareader_67,
           "Body parsed as UTF-8 JSON with the schema file's StructType.")
      .def("iotdatareader_66", &iotdatareader_66,
           "Body bytes read one character per byte, parsed with the schema file's StructType.")
      .attr("convertCase", py::staticmethod(convert_case_obj));
}
