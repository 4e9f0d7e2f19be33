// velmora.dashpushjob: the dashboard push job. Importing the module runs it.
//
// It joins the stream-log rows of default.stream_logs with the error-reason rows of
// devicesimulator.errorreasondata1 on the run's tracking id and the micro-batch
// number, and pushes every micro-batch of that join to the dashboard: first with a
// query that runs batch after batch, then, once that one has been stopped, with a
// second on a 60-second trigger. Afterwards it shows a report of error counts per
// stream batch, twice, and builds two more plans that it does not start.
//
// The job takes `spark` and `display` from its host (a notebook): from the module's
// own names, else from the interpreter's built-in names. Nothing here stops the push
// queries; the load returns once both have been stopped from outside.
#include <pybind11/pybind11.h>

#include <string>

#include "velmora/module.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
namespace sp = velmora::spark;

namespace {

constexpr const char* kStreamLogs = "default.stream_logs";
constexpr const char* kErrorReasons1 = "devicesimulator.errorreasondata1";
constexpr const char* kErrorReasons = "devicesimulator.errorreasondata";
constexpr const char* kBadRows = "devicesimulator.baddfdata";

// The numbers of the report are stored as text: the largest count is taken as a
// number, so 10 ranks above 9 (try_cast: a text that is no number counts as absent).
constexpr const char* kDetailReport =
    "select tracking_id,name,batchId,Validationtype,column,count(distinct index),"
    "max(try_cast(numInputRows as bigint)) as `max(numInputRows)` from df1 "
    "group by name,batchId,tracking_id,Validationtype,column";
constexpr const char* kSummaryReport =
    "select tracking_id,name,batchId,count(distinct index),"
    "max(try_cast(numInputRows as bigint)) as `max(numInputRows)` from df1 "
    "group by name,batchId,tracking_id";

// A name of the host: the module's own, else a built-in; NameError as Python gives it.
py::object host_name(py::module_& m, const char* name) {
  if (py::hasattr(m, name)) return m.attr(name);
  py::dict builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
  if (builtins.contains(name)) return builtins[name];
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

sp::DataFrame stream_of(py::handle spark, const char* table) {
  return sp::read_stream(spark).format("delta").table(table);
}

sp::DataFrame batch_of(py::handle spark, const char* table) {
  return sp::read(spark).format("delta").table(table);
}

// The push plan: stream-log rows joined with the error-reason rows of `errors` on
// equal tracking id and micro-batch number, as the dashboard's columns.
sp::DataFrame push_plan(py::module_& m, py::handle spark, const char* errors) {
  sp::DataFrame streamlog = stream_of(spark, kStreamLogs);
  sp::DataFrame err_df = stream_of(spark, errors).with_column_renamed("id", "index");
  m.attr("streamlog") = streamlog.py();
  m.attr("err_df") = err_df.py();
  sp::DataFrame df = streamlog.join(err_df, std::vector<std::string>{"tracking_id", "batchId"});
  df = df.select({"batchId", "name", "timestamp", "numInputRows", "inputRowsPerSecond",
                  "processedRowsPerSecond", "index", "column", "Validationtype"});
  m.attr("df") = df.py();
  m.attr("stream") = m.attr("stream_powerbi")();
  return df;
}

void run_push_query(const sp::DataFrame& df, py::object push, const char* checkpoint,
                    const char* every) {
  sp::StreamWriter writer = df.write_stream().output_mode("append");
  if (every != nullptr) writer = writer.trigger_processing_time(every);
  py::object query =
      writer.option("checkpointLocation", checkpoint).foreach_batch(push).start();
  query.attr("awaitTermination")();
}

void report(py::module_& m, py::handle spark) {
  sp::DataFrame streamlog = batch_of(spark, kStreamLogs);
  sp::DataFrame err_df = batch_of(spark, kErrorReasons);
  sp::DataFrame bad_df = batch_of(spark, kBadRows);
  m.attr("streamlog") = streamlog.py();
  m.attr("err_df") = err_df.py();
  bad_df = bad_df.with_column_renamed("batch_id", "batchId");
  m.attr("bad_df") = bad_df.py();
  err_df = err_df.with_column_renamed("id", "index");
  m.attr("err_df") = err_df.py();
  sp::DataFrame df = streamlog.join(err_df, std::vector<std::string>{"tracking_id", "batchId"});
  m.attr("df") = df.py();
  df.create_or_replace_temp_view("df1");
  sp::DataFrame df2 = sp::sql(spark, kDetailReport);
  m.attr("df2") = df2.py();
  sp::DataFrame df3 = sp::sql(spark, kSummaryReport);
  m.attr("df3") = df3.py();
  host_name(m, "display")(df3.py());
}

}  // namespace

VELMORA_PASSTHROUGH_MODULE(dashpushjob, "The dashboard push job; importing it runs the job.", m) {
  py::object spark = host_name(m, "spark");
  sp::conf_set(spark, "ignoreDeletes", py::str("true"));
  sp::conf_set(spark, "spark.sql.streaming.stateStore.providerClass",
               py::str("org.apache.spark.sql.execution.streaming.state.RocksDBStateStoreProvider"));

  m.attr("f") = py::module_::import("pyspark.sql.functions");
  // from .dashpush import *
  py::module_ dashpush = py::module_::import("velmora.dashpush");
  py::object names = py::getattr(dashpush, "__all__", py::none());
  if (names.is_none()) {
    py::list pub;
    for (auto name : dashpush.attr("__dict__").attr("keys")()) {
      if (!py::str(name).cast<std::string>().starts_with("_")) pub.append(name);
    }
    names = pub;
  }
  for (auto name : names) m.attr(name) = dashpush.attr(name);

  // The push plan and its two queries: the first runs micro-batches back to back, the
  // second (started once the first has been stopped) one per minute, each from its
  // own checkpoint.
  sp::DataFrame df = push_plan(m, spark, kErrorReasons1);
  py::object push = m.attr("stream").attr("fn_post");
  run_push_query(df, push, "/mnt/landing/checkpoints/stp10/", nullptr);
  run_push_query(df, push, "/mnt/landing/checkpoints/stp/", "60 seconds");

  // A spare plan over the other error-reason table, not started.
  push_plan(m, spark, kErrorReasons);

  // The report of error counts per stream batch, twice over fresh reads.
  for (int i = 0; i < 2; ++i) report(m, spark);

  // A plan joined through aliases, not started.
  sp::DataFrame streamlog = stream_of(spark, kStreamLogs);
  m.attr("streamlog") = streamlog.py();
  sp::DataFrame err_df = stream_of(spark, kErrorReasons1).with_column_renamed("id", "index");
  m.attr("err_df") = err_df.py();
  sp::DataFrame joined =
      streamlog.alias("a").join(err_df.alias("b"),
                                sp::expr("a.tracking_id=b.tracking_id and a.batchid=b.batchid"),
                                "inner");
  m.attr("df") = joined.py();
}
