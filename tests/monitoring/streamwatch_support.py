"""Helpers of the listener tests: events as Spark hands them over, a run-log writer
that records its calls, and waiting for Spark's listener bus."""

import json
import types

from session_support import query_rows


LOG_COLUMNS = ("log_event", "log_key", "file_json", "job_run_id", "pipeline_run_id",
               "tracking_id", "ref_tracking_ids", "from_dl_layer", "to_dl_layer",
               "to_dl_layer_path", "validation_status", "copy_activity_status",
               "validation_result")


def run_log(con, job):
    """The run-log rows of one run (start row by job_run_id, end row by ref_tracking_ids)."""
    return [dict(zip(LOG_COLUMNS, r)) for r in query_rows(
        con, "select " + ", ".join(LOG_COLUMNS) + " from dbo.t_file_deltas"
             " where job_run_id = ? or ref_tracking_ids = ? order by pk_file_delta_id", job, job)]


def drain(spark):
    """Returns once every event posted so far has been handed to the listeners."""
    spark.sparkContext._jsc.sc().listenerBus().waitUntilEmpty(300000)


def registered(spark, listener):
    wrapper = getattr(listener, "_jlistenerobj", None)
    if wrapper is None:
        return False
    return any(l.equals(wrapper) for l in spark._jsparkSession.streams().listListeners())


def progress_event(report: dict):
    """A progress event as the listener reads it: event.progress.json."""
    return types.SimpleNamespace(progress=types.SimpleNamespace(json=json.dumps(report)))


def terminated_event(query_id="q-1"):
    return types.SimpleNamespace(id=query_id, runId="r-1", exception="boom")


class RecordingWriter:
    """Stands in for the run-log writer where a test needs to see or break its calls."""

    def __init__(self, fail_end=0):
        self.calls = []
        self.fail_end = fail_end

    def fn_insert_delta_logs(self, *args, **kwargs):
        assert not args, "the listener passes every value by keyword"
        self.calls.append(("start", kwargs))

    def fn_update_delta_logs_new(self, *args, **kwargs):
        assert not args, "the listener passes every value by keyword"
        self.calls.append(("end", kwargs))
        if self.fail_end:
            self.fail_end -= 1
            raise ConnectionError("metadata database unreachable")
