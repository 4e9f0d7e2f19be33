// velmora.topicfeed: datareader, the Kafka stream reader. It returns an unstarted
// streaming DataFrame that reads one Kafka feed and turns the JSON text of each message
// into one row of the feed's record (velmora.topicshape); the caller adds the sink,
// checkpoint and trigger and starts the query.
//
// str_to_dict parses one message on Spark's Python workers. It is a module-level
// function, so the user-defined function pickles as a reference to
// velmora.topicfeed.str_to_dict and the workers import the package to run it.
// A per-row function rather than Spark's from_json on purpose: a message that is not
// JSON, or whose JSON is no object or null, must fail the micro-batch, not become a row
// of nulls. The function the user-defined function runs, message_record, takes the
// message's topic, partition and offset besides its text, so that the failure names the
// message an operator has to get past; it never repeats the text itself, which may be
// huge and holds personal data.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "velmora/python.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

py::object str_to_dict(py::object string_rep) { return cached_attr("json", "loads")(string_rep); }

// The kind of a JSON value that json.loads gave, in JSON's own words.
std::string json_kind(py::handle value) {
  if (py::isinstance<py::bool_>(value)) {
    return value.cast<bool>() ? "the literal true" : "the literal false";
  }
  if (py::isinstance<py::list>(value)) {
    const auto n = py::len(value);
    return "an array of " + std::to_string(n) + (n == 1 ? " value" : " values");
  }
  if (py::isinstance<py::str>(value)) return "a string";
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return "a number";
  return "a " + type_name(value);
}

// One message's row: the JSON object of its text as a dict (null stays null, a row of
// nulls). Text that is not JSON, a message without a value and any JSON value other
// than an object or null raise, naming the message by topic, partition and offset.
py::object message_record(py::object string_rep, py::object topic, py::object partition,
                          py::object offset) {
  auto where = [&] {
    return "Kafka message: topic " + repr_text(topic) + ", partition " + str_text(partition) +
           ", offset " + str_text(offset);
  };
  py::object value;
  try {
    value = str_to_dict(string_rep);
  } catch (py::error_already_set& err) {
    add_note(err, where());
    throw;
  }
  if (value.is_none() || py::isinstance<py::dict>(value)) return value;
  const std::string problem = "the message's JSON is " + json_kind(value) + ", not an object";
  PyErr_SetString(PyExc_ValueError, problem.c_str());
  py::error_already_set err;
  add_note(err, where());
  throw err;
}

void init(py::object self, py::object spark, py::object kafka_meta, py::object FNT_ID) {
  self.attr("spark") = spark;
  self.attr("kafka_meta") = kafka_meta;
  self.attr("sc") = spark.attr("sparkContext");
  self.attr("FNT_ID") = FNT_ID;
  self.attr("kafka_obj") = py::module_::import("velmora.topicshape").attr("kafkaschema")(spark, FNT_ID);
}

py::object streamreader(py::object self) {
  py::object id = self.attr("FNT_ID");
  if (id.equal(py::str("172"))) return self.attr("kafkadatareader_1")();
  if (id.equal(py::str("215"))) return self.attr("kafkadatareader_2")();
  fail_argument_value("FNT_ID", "names no Kafka feed (the feeds are '172' and '215')", id);
}

py::object kafkadatareader_1(py::object self) {
  py::object meta = self.attr("kafka_meta");
  if (meta.is_none()) {
    PyErr_SetString(PyExc_LookupError, "no Kafka feed row: kafka_meta is None");
    throw py::error_already_set();
  }
  // Values reach the source unchanged (a None included); a missing key is a KeyError.
  spark::DataFrame source = spark::read_stream(self.attr("spark"))
                                .format("kafka")
                                .option("kafka.bootstrap.servers", py::object(meta[py::str("bootstrap")]))
                                .option("subscribe", py::object(meta[py::str("subscribe")]))
                                .option("startingOffsets", py::object(meta[py::str("startingOffsets")]))
                                .load();
  // CAST(value AS STRING): the message value as UTF-8 text, in the column "value"; the
  // message's place goes along for the failure of a message that makes no row
  spark::DataFrame text = source.select({spark::col("value").cast("string").alias("value"),
                                         spark::col("topic"), spark::col("partition"),
                                         spark::col("offset")});
  py::object schema = self.attr("kafka_obj").attr("get_kafka_schema")();
  if (schema.is_none()) {
    throw py::type_error("no Kafka record for template id " +
                         repr_text(self.attr("kafka_obj").attr("fnt_id")));
  }
  py::object parse = py::module_::import("velmora.topicfeed").attr("message_record");
  // the plain row-at-a-time function (never Arrow-batched), whatever the session says
  py::object udf_page =
      cached_attr("pyspark.sql.functions", "udf")(parse, schema, py::arg("useArrow") = false);
  py::object data = udf_page(spark::col("value").py(), spark::col("topic").py(),
                             spark::col("partition").py(), spark::col("offset").py());
  return text.with_column("data", spark::Col(data)).select({"data.*"}).py();
}

py::object kafkadatareader_2(py::object self) { return self.attr("kafkadatareader_1")(); }

}  // namespace

PYBIND11_MODULE(topicfeed, m) {
  m.doc() = "Kafka stream reader: one streaming DataFrame per Kafka feed.";
  py::module_::import("velmora.topicshape");
  cached_attr("pyspark.sql.functions", "udf");
  cached_attr("pyspark.sql.functions", "col");
  cached_attr("json", "loads");

  m.def("str_to_dict", &str_to_dict, py::arg("string_rep"),
        "The value of the JSON text string_rep (an object becomes a dict).");
  m.def("message_record", &message_record, py::arg("string_rep"), py::arg("topic"),
        py::arg("partition"), py::arg("offset"),
        "The row of one Kafka message: its JSON object as a dict, or None for the JSON "
        "null. Any other text raises, naming the message's topic, partition and offset.");

  PyClass(m, "datareader", "Kafka stream reader of one feed, chosen by template id.")
      .def("__init__", &init, py::arg("spark"), py::arg("kafka_meta"), py::arg("FNT_ID"))
      .def("streamreader", &streamreader,
           "The feed's unstarted streaming DataFrame for template \"172\" or \"215\"; any "
           "other id raises ValueError.")
      .def("kafkadatareader_1", &kafkadatareader_1,
           "Kafka source (bootstrap, subscribe, startingOffsets of kafka_meta), each "
           "message's JSON value parsed into the feed's record.")
      .def("kafkadatareader_2", &kafkadatareader_2, "The same DataFrame as kafkadatareader_1.");
}
