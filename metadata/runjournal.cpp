// velmora.runjournal: commonlogs, the writer of the run log and of alerts.
//
// A writer opens a metadata connection of its own when it is built, through the
// DBconnection object it is given, and keeps it until `close` (or the end of a `with`
// block over the writer) closes it; its owner closes it when done with it, as the batch
// run does at the end of every run. The batch run calls it
// from the driver's thread, a streaming-query listener from Spark's listener thread;
// every writer call holds the object's lock, so two threads never interleave their
// statements (or their printed lines) on the one connection. Nothing is caught.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "proccall.hpp"
#include "velmora/errors.hpp"
#include "velmora/python.hpp"
#include "velmora/json.hpp"
#include "velmora/pyclass.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::metadata;

namespace {

constexpr const char* kLockAttr = "_call_lock";

// Holds the writer's lock for one call. Acquiring a Python lock releases the GIL
// while it waits, so the thread that holds it can finish its call.
class CallLock {
 public:
  explicit CallLock(const py::object& self) : lock_(self.attr(kLockAttr)) {
    lock_.attr("acquire")();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
  ~CallLock() {
    try {
      lock_.attr("release")();
    } catch (...) {
    }
  }

 private:
  py::object lock_;
};

// @json = the JSON text of the file record, formed before the statement is prepared:
// a record without a JSON form fails without touching the database.
Param file_json(const py::object& file) { return arg("@json", py::str(to_json(file))); }

void init(py::object self, py::object dbcon, py::object sourceName, py::object dest_dl_layer,
          py::object key, py::object FNT_ID, py::object job_run_id, py::object HierarchyFlag,
          py::object FileTemplate, py::object /*spark1*/) {
  self.attr("key") = std::move(key);
  self.attr("sourceName") = std::move(sourceName);
  self.attr("dest_dl_layer") = std::move(dest_dl_layer);
  self.attr("FNT_ID") = std::move(FNT_ID);
  self.attr("job_run_id") = std::move(job_run_id);
  self.attr("HierarchyFlag") = std::move(HierarchyFlag);
  self.attr("FileTemplate") = std::move(FileTemplate);
  self.attr(kLockAttr) = cached_module("threading").attr("RLock")();
  self.attr("a") = dbcon;
  self.attr("con") = dbcon.attr("fn_get_connection")();
}

// job_id + "-" + the text form of the writer's template id.
std::string tracking_id(const py::object& self, const py::object& job_id) {
  return require_text(job_id, "job_id", " to form the tracking id") + "-" +
         text_form(self.attr("FNT_ID"));
}

py::object fn_insert_delta_logs(py::object self, py::object file, py::object job_id,
                                py::object pipeline_run_id, py::object from_dl_layer,
                                py::object ref_tracking_ids) {
  CallLock lock(self);
  velmora::print("inset logs functions");
  velmora::print("in func", file);
  velmora::print(self.attr("key"));
  std::vector<Param> params{file_json(file),
                            arg("@job_run_id", job_id),
                            arg("@pipeline_run_id", pipeline_run_id),
                            arg("@from_dl_layer", from_dl_layer),
                            arg("@key", self.attr("key")),
                            arg("@ref_tracking_ids", ref_tracking_ids)};
  flagged_write_call(self.attr("con"), "dbo.sp_insert_T_file_deltas_new", params);
  return py::none();
}

py::object fn_update_delta_logs_new(py::object self, py::object file, py::object job_id,
                                    py::object to_dl_layer, py::object to_dl_layer_path,
                                    py::object validation_status, py::object copy_activity_status,
                                    py::object validation_result, py::object ref_tracking_ids) {
  CallLock lock(self);
  std::vector<Param> params{arg("@tracking_id", py::str(tracking_id(self, job_id))),
                            file_json(file),
                            arg("@to_dl_layer", to_dl_layer),
                            arg("@to_dl_layer_path", to_dl_layer_path),
                            arg("@validation_status", validation_status),
                            arg("@copy_Activity_status", copy_activity_status),
                            arg("@validation_result", validation_result),
                            arg("@key", self.attr("key")),
                            arg("@ref_tracking_ids", ref_tracking_ids)};
  bool flag = write_call(self.attr("con"), "dbo.sp_update_log_T_file_deltas_dqf_validation", params);
  velmora::print("error-----", py::bool_(flag));
  return py::none();
}

py::object fn_update_delta_logs_newcopy(py::object self, py::object file, py::object job_id,
                                        py::object to_dl_layer, py::object validation_status,
                                        py::object copy_activity_status,
                                        py::object ref_tracking_ids) {
  CallLock lock(self);
  std::vector<Param> params{arg("@tracking_id", py::str(tracking_id(self, job_id))),
                            file_json(file),
                            arg("@to_dl_layer", to_dl_layer),
                            arg("@validation_status", validation_status),
                            arg("@copy_Activity_status", copy_activity_status),
                            arg("@key", self.attr("key")),
                            arg("@ref_tracking_ids", ref_tracking_ids)};
  flagged_write_call(self.attr("con"), "dbo.sp_update_log_T_file_deltas_file_validation", params);
  return py::none();
}

py::object fn_add_alerts(py::object self, py::object fnt_id, py::object alert_type,
                         py::object remarks, py::object tracking_id, py::object file_id) {
  CallLock lock(self);
  const char* proc = "dbo.sp_alert_Handler";
  velmora::print("trying to insert  to alerts");
  velmora::print("alert type", alert_type);
  velmora::print("fnt_id", fnt_id);
  velmora::print("remarks", remarks);
  std::vector<Param> params{arg("@Alert_validation_Type", alert_type),
                            arg("@FilenameTemplate_id", fnt_id),
                            arg("@remarks", remarks),
                            arg("@tracking_id", tracking_id),
                            arg("@FK_File_id", file_id)};
  velmora::print("Statement is ", render_call(proc, params));
  flagged_write_call(self.attr("con"), proc, params);
  return py::none();
}

// Closes the writer's own connection, under the writer's lock (a call in flight on
// another thread finishes first). Closing a closed connection does nothing, so a
// second close is harmless; a failure of the driver reaches the caller.
py::object close_writer(py::object self) {
  CallLock lock(self);
  self.attr("con").attr("close")();
  return py::none();
}

py::object enter_block(py::object self) { return self; }

// The end of a `with` block closes the connection. When the block failed, its failure
// is what reaches the caller: a failure of closing is dropped then, never put in its
// place. Returns False, so the block's own failure goes on.
py::object exit_block(py::object self, py::object exc_type, py::object /*exc*/, py::object /*tb*/) {
  if (exc_type.is_none()) {
    close_writer(self);
  } else {
    try {
      close_writer(self);
    } catch (py::error_already_set&) {
    }
  }
  return py::bool_(false);
}

}  // namespace

PYBIND11_MODULE(runjournal, m) {
  m.doc() = "The writer of the run log and of alerts.";
  py::object none = py::none();

  PyClass(m, "commonlogs",
          "Writes run-log rows and alerts on a metadata connection of its own, which close() "
          "closes (also usable as a context manager).")
      .def("__init__", &init, py::arg("dbcon"), py::arg("sourceName"), py::arg("dest_dl_layer"),
           py::arg("key"), py::arg("FNT_ID"), py::arg("job_run_id"), py::arg("HierarchyFlag"),
           py::arg("FileTemplate"), py::arg("spark1"))
      .def("fn_insert_delta_logs", &fn_insert_delta_logs, py::arg("file"), py::arg("job_id"),
           py::arg("pipeline_run_id"), py::arg("from_dl_layer"),
           py::arg("ref_tracking_ids") = none,
           "Logs the start of a layer step (dbo.sp_insert_T_file_deltas_new).")
      .def("fn_update_delta_logs_new", &fn_update_delta_logs_new, py::arg("file"),
           py::arg("job_id"), py::arg("to_dl_layer"), py::arg("to_dl_layer_path"),
           py::arg("validation_status") = none, py::arg("copy_activity_status") = none,
           py::arg("validation_result") = none, py::arg("ref_tracking_ids") = none,
           "Logs the outcome of the data-quality validation "
           "(dbo.sp_update_log_T_file_deltas_dqf_validation).")
      .def("fn_update_delta_logs_newcopy", &fn_update_delta_logs_newcopy, py::arg("file"),
           py::arg("job_id"), py::arg("to_dl_layer"), py::arg("validation_status") = none,
           py::arg("copy_activity_status") = none, py::arg("ref_tracking_ids") = none,
           "Logs the outcome of the file validation "
           "(dbo.sp_update_log_T_file_deltas_file_validation).")
      .def("fn_add_alerts", &fn_add_alerts, py::arg("fnt_id"), py::arg("alert_type"),
           py::arg("remarks"), py::arg("tracking_id"), py::arg("file_id"),
           "Raises an alert (dbo.sp_alert_Handler).")
      .def("close", &close_writer, "Closes the writer's own metadata connection (again: nothing happens).")
      .def("__enter__", &enter_block, "The writer itself; the end of the block closes its connection.")
      .def("__exit__", &exit_block, py::arg("exc_type"), py::arg("exc"), py::arg("tb"),
           "Closes the writer's connection; a failure of the block is not replaced by one of "
           "closing.");
}
