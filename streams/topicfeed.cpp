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
// of nulls.
#include <pybind11/pybind11.h>

#include <utility>

#include "velmora/python.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

py::object str_to_dict(py::object string_rep) { return cached_attr("json", "loads")(string_rep); }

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
  // CAST(value AS STRING): the message value as UTF-8 text, in the column "value"
  spark::DataFrame text = source.select({spark::col("value").cast("string").alias("value")});
  py::object schema = self.attr("kafka_obj").attr("get_kafka_schema")();
  if (schema.is_none()) {
    throw py::type_error("no Kafka record for template id " +
                         repr_text(self.attr("kafka_obj").attr("fnt_id")));
  }
  py::object parse = py::module_::import("velmora.topicfeed").attr("str_to_dict");
  // the plain row-at-a-time function (never Arrow-batched), whatever the session says
  py::object udf_page =
      cached_attr("pyspark.sql.functions", "udf")(parse, schema, py::arg("useArrow") = false);
  return text.with_column("data", spark::Col(udf_page(spark::col("value").py())))
      .select({"data.*"})
      .py();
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
