// velmora.streamwatch: MyListener, the streaming-query listener, and the schemas with
// which it reads progress reports.
//
// The listener is a real subclass of pyspark's StreamingQueryListener. It records
// every query start in the run log, appends one row per progress event to the Delta
// table devicesimulator.stream_logs, and at the first query end it sees records that
// end in the run log ("completed", or "failed" when the query ended with an exception)
// and removes itself from the session. It keeps no state between
// events; nothing is caught, so a failure goes back to Spark's listener bus.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "velmora/python.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
namespace sp = velmora::spark;

namespace {

constexpr const char* kStreamLogTable = "devicesimulator.stream_logs";

py::object text_field(const char* name) {
  py::handle t = cached_module("pyspark.sql.types");
  return t.attr("StructField")(name, t.attr("StringType")(), py::arg("nullable") = true);
}

py::object field(const char* name, py::object type) {
  return cached_module("pyspark.sql.types")
      .attr("StructField")(name, std::move(type), py::arg("nullable") = true);
}

py::object struct_of(const std::vector<py::object>& fields) {
  py::list list;
  for (const auto& f : fields) list.append(f);
  return cached_module("pyspark.sql.types").attr("StructType")(list);
}

py::object text_struct(std::initializer_list<const char*> names) {
  std::vector<py::object> fields;
  for (const char* n : names) fields.push_back(text_field(n));
  return struct_of(fields);
}

// The progress report's schema; kept on the module and read from there by every
// listener.
py::object usage_schema() {
  return py::reinterpret_borrow<py::object>(cached_attr("velmora.streamwatch", "usage_schema"));
}

void init(py::object self, py::object spark1, py::object json1, py::object dbwriter,
          py::object source_dl_layer, py::object pipeline_run_id, py::object job_run_id,
          py::object json2, py::object act_to_dl_layer_path, py::object dest_dl_layer) {
  self.attr("spark1") = spark1;
  self.attr("sc") = spark1.attr("sparkContext");
  self.attr("json1") = std::move(json1);
  self.attr("dbwriter") = std::move(dbwriter);
  self.attr("source_dl_layer") = std::move(source_dl_layer);
  self.attr("pipeline_run_id") = std::move(pipeline_run_id);
  self.attr("job_run_id") = std::move(job_run_id);
  self.attr("json2") = std::move(json2);
  self.attr("act_to_dl_layer_path") = std::move(act_to_dl_layer_path);
  self.attr("dest_dl_layer") = std::move(dest_dl_layer);
}

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

void onQueryStarted(py::object self, py::object event) {
  velmora::print("'" + text(event.attr("name")) + "' [" + text(event.attr("id")) +
                 "] got started now!");
  velmora::print("json", self.attr("json1"));
  self.attr("dbwriter").attr("fn_insert_delta_logs")(
      py::arg("file") = self.attr("json1"), py::arg("job_id") = self.attr("job_run_id"),
      py::arg("pipeline_run_id") = self.attr("pipeline_run_id"),
      py::arg("from_dl_layer") = self.attr("source_dl_layer"),
      py::arg("ref_tracking_ids") = self.attr("job_run_id"));
}

// The stream-log row of one progress report. The report is parsed in the JVM with
// the fixed schema (the JSON reader's parser, so every field reads as the reader
// would read it), from a one-row relation: no Python worker is started per event.
sp::DataFrame stream_log_row(const py::object& self, const py::object& report_json) {
  py::object session = self.attr("spark1");
  sp::Col report = sp::F("from_json", sp::lit(report_json), usage_schema());
  sp::DataFrame one(session.attr("range")(1));
  sp::DataFrame parsed = one.select({report.alias("report")});
  auto f = [](const char* path) { return sp::col(std::string("report.") + path); };
  return parsed
      .select({f("id").alias("id"), f("runId").alias("runId"), f("name").alias("name"),
               f("timestamp").alias("timestamp"), f("batchId").alias("batchId"),
               f("numInputRows").alias("numInputRows"),
               f("inputRowsPerSecond").alias("inputRowsPerSecond"),
               f("processedRowsPerSecond").alias("processedRowsPerSecond"),
               f("observedMetrics.metric.cnt").alias("cnt"),
               f("observedMetrics.metric.malformed").alias("malformed")})
      .with_column("tracking_id", sp::lit(py::object(self.attr("job_run_id"))).cast("string"));
}

void onQueryProgress(py::object self, py::object event) {
  py::object report_json = event.attr("progress").attr("json");
  sp::DataFrame row = stream_log_row(self, report_json);
  row.write().mode("append").format("delta").save_as_table(kStreamLogTable);
}

// The statuses of the end row: a query that ended with an exception failed, one that
// stopped cleanly completed.
const char* end_status(const py::object& event) {
  return py::getattr(event, "exception", py::none()).is_none() ? "completed" : "failed";
}

void onQueryTerminated(py::object self, py::object event) {
  velmora::print(text(event.attr("id")) + " got terminated!");
  velmora::print("on query terminated");
  const char* status = end_status(event);
  self.attr("dbwriter").attr("fn_update_delta_logs_new")(
      py::arg("file") = self.attr("json2"), py::arg("job_id") = self.attr("job_run_id"),
      py::arg("to_dl_layer") = self.attr("dest_dl_layer"),
      py::arg("to_dl_layer_path") = self.attr("act_to_dl_layer_path"),
      py::arg("validation_status") = status, py::arg("copy_activity_status") = status,
      py::arg("ref_tracking_ids") = self.attr("job_run_id"));
  self.attr("spark1").attr("streams").attr("removeListener")(self);
}

}  // namespace

PYBIND11_MODULE(streamwatch, m) {
  m.doc() = "The streaming-query listener that records starts, progress and the end of a run.";

  py::object durschema = text_struct(
      {"addBatch", "getBatch", "getOffset", "queryPlanning", "triggerExecution", "walCommit"});
  py::object metschema_sub = text_struct({"cnt", "malformed"});
  py::object metschema_main = struct_of({field("metric", metschema_sub)});
  py::handle t = cached_module("pyspark.sql.types");
  py::object text_array = t.attr("ArrayType")(t.attr("StringType")(), py::arg("containsNull") = true);
  py::object usage = struct_of({
      text_field("id"), text_field("runId"), text_field("name"), text_field("batchId"),
      text_field("numInputRows"), text_field("inputRowsPerSecond"),
      text_field("processedRowsPerSecond"), field("timestamp", t.attr("TimestampType")()),
      field("durationMs", durschema), field("stateOperators", text_array),
      field("sources", text_array), text_field("sink"),
      field("observedMetrics", metschema_main),
  });
  m.attr("durschema") = durschema;
  m.attr("metschema_sub") = metschema_sub;
  m.attr("metschema_main") = metschema_main;
  m.attr("usage_schema") = usage;

  py::object base = py::module_::import("pyspark.sql.streaming").attr("StreamingQueryListener");
  PyClass listener(m, "MyListener",
                   "Records query starts and the first query end in the run log, and every "
                   "progress event in devicesimulator.stream_logs.",
                   py::make_tuple(base));
  listener
      .def("__init__", &init, py::arg("spark1"), py::arg("json1"), py::arg("dbwriter"),
           py::arg("source_dl_layer"), py::arg("pipeline_run_id"), py::arg("job_run_id"),
           py::arg("json2"), py::arg("act_to_dl_layer_path"), py::arg("dest_dl_layer"))
      .def("onQueryStarted", &onQueryStarted, py::arg("event"),
           "Prints the query's start and writes the start row of the run log.")
      .def("onQueryProgress", &onQueryProgress, py::arg("event"),
           "Appends the progress report's row to devicesimulator.stream_logs.")
      .def("onQueryTerminated", &onQueryTerminated, py::arg("event"),
           "Writes the end row of the run log and removes the listener from the session.");
  // The base class is abstract: its set of abstract methods was taken when the class
  // was made, before the callbacks were added.
  py::module_::import("abc").attr("update_abstractmethods")(listener.type());
}
