"""The dashboard push job, run by the notebook host in a process of its own against
stream tables and checkpoints under its own lake root."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from standins import streamfeed
from standins.pushpoint import DROP
from standins.streamfeed import (ERROR_REASONS, ERROR_REASONS_1, STREAM_LOGS, error_reason_row,
                                 stream_log_row)

ROOT = Path(__file__).resolve().parents[2]
PUSHED_COLUMNS = ["batchId", "name", "timestamp", "numInputRows", "inputRowsPerSecond",
                  "processedRowsPerSecond", "index", "column", "Validationtype"]


def test_without_a_notebook_host_the_job_ends_with_a_name_error(tmp_path):
    run = subprocess.run([sys.executable, "-c", "import velmora.dashpushjob"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1
    assert run.stderr.rstrip().splitlines()[-1] == "NameError: name 'spark' is not defined"


def test_a_failed_load_runs_again_when_imported_again(tmp_path):
    script = ("import sys\n"
              "for _ in range(2):\n"
              "    try:\n"
              "        import velmora.dashpushjob\n"
              "    except NameError as e:\n"
              "        print(e, 'velmora.dashpushjob' in sys.modules)\n")
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert run.stdout.splitlines() == ["name 'spark' is not defined False"] * 2


class Host:
    """The notebook host running the job; commands go to its standard input."""

    def __init__(self, tmp_path, feeds, name="host"):
        self.out_path, self.err_path = tmp_path / f"{name}.out", tmp_path / f"{name}.err"
        self.lake = tmp_path / "lake"
        env = dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONUNBUFFERED="1")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [sys.executable, str(ROOT / "standins" / "notebookhost.py"),
                 "--lake-root", str(self.lake), "--metastore", str(tmp_path / "metastore"),
                 "--feeds", feeds, "--module", "velmora.dashpushjob"],
                stdin=subprocess.PIPE, stdout=out, stderr=err, text=True, env=env)

    def stop_queries(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()

    def output(self):
        return self.out_path.read_text()

    def finish(self, timeout=600):
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def wait_for(server, count, host):
    try:
        return server.wait_for(count, timeout=300)
    except TimeoutError:
        pytest.fail(f"{len(server.received)} of {count} pushes; host stdout:\n{host.output()}"
                    f"\nstderr tail:\n{host.err_path.read_text()[-4000:]}")


def test_the_job_pushes_every_micro_batch_then_reports(spark, push_server, tmp_path, unique):
    lake = tmp_path / "lake"
    feeds = "file:" + str(lake / "feeds")  # the same folders the host sees as dbfs:/feeds
    run = f"run-{unique}"
    streamfeed.create_at(spark, feeds)
    # Two progress rows of one stream batch (9 and 10 input rows), two failing rows.
    streamfeed.append(spark, STREAM_LOGS, [
        stream_log_row(run, 0, num_input_rows="9", query_id="q-1"),
        stream_log_row(run, 0, num_input_rows="10", query_id="q-2")], root=feeds)
    errors = [error_reason_row(run, 0, 1), error_reason_row(run, 0, 2, column="humidity")]
    streamfeed.append(spark, ERROR_REASONS_1, errors, root=feeds)
    streamfeed.append(spark, ERROR_REASONS, errors, root=feeds)
    streamfeed.append(spark, streamfeed.BAD_ROWS, [(1, "x", "CheckNull_temperature", run, 0)],
                      root=feeds)

    host = Host(tmp_path, "dbfs:/feeds")
    try:
        (first,) = wait_for(push_server, 1, host)
        assert len(first["rows"]) == 4
        assert all(list(r) == PUSHED_COLUMNS for r in first["rows"])
        assert sorted((r["numInputRows"], r["index"], r["column"]) for r in first["rows"]) == [
            ("10", "1", "temperature"), ("10", "2", "humidity"),
            ("9", "1", "temperature"), ("9", "2", "humidity")]
        assert {(r["batchId"], r["name"], r["timestamp"], r["Validationtype"])
                for r in first["rows"]} == {("0", "telemetry", "2026-01-01T12:00:00", "CheckNull")}

        # A stream batch without failing rows: its micro-batch is pushed, empty.
        streamfeed.append(spark, STREAM_LOGS, [stream_log_row(run, 1)], root=feeds)
        assert wait_for(push_server, 2, host)[1]["body"] == b"[]"
        # A failing row waits for its stream-log row, and is pushed when that arrives.
        streamfeed.append(spark, ERROR_REASONS_1, [error_reason_row(run, 5, 7)], root=feeds)
        assert wait_for(push_server, 3, host)[2]["body"] == b"[]"
        streamfeed.append(spark, STREAM_LOGS, [stream_log_row(run, 5, num_input_rows="4")],
                          root=feeds)
        late = wait_for(push_server, 4, host)[3]["rows"]
        assert [(r["batchId"], r["numInputRows"], r["index"]) for r in late] == [("5", "4", "7")]

        # The second query starts from its own checkpoint once the first is stopped.
        host.stop_queries()
        fifth = wait_for(push_server, 5, host)[4]
        assert sorted(map(sorted, (r.items() for r in fifth["rows"]))) == \
            sorted(map(sorted, (r.items() for r in first["rows"] + late)))
        host.stop_queries()
        assert host.finish() == 0, host.err_path.read_text()[-4000:]
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()

    out = host.output()
    assert "velmora.dashpushjob finished" in out
    assert ("host: names ['bad_df', 'df', 'df2', 'df3', 'err_df', 'f', 'stream', "
            "'stream_powerbi', 'streamlog']") in out
    assert out.count("succeded <Response [200]>") == 5
    assert "error is" not in out
    # The summary report, shown twice: the largest count of input rows is 10, not "9".
    shown = [[c.strip() for c in line.strip("|").split("|")]
             for line in out.splitlines() if line.startswith("|")]
    assert shown.count(["tracking_id", "name", "batchId", "count(DISTINCT index)",
                        "max(numInputRows)"]) == 2
    assert shown.count([run, "telemetry", "0", "2", "10"]) == 2
    assert (lake / "mnt" / "landing" / "checkpoints" / "stp10" / "offsets").is_dir()
    assert (lake / "mnt" / "landing" / "checkpoints" / "stp" / "offsets").is_dir()


def test_a_micro_batch_whose_push_failed_is_pushed_when_the_job_runs_again(spark, push_server,
                                                                           tmp_path, unique):
    lake = tmp_path / "lake"
    feeds = "file:" + str(lake / "feeds")
    run = f"run-{unique}"
    streamfeed.create_at(spark, feeds)
    streamfeed.append(spark, STREAM_LOGS, [stream_log_row(run, 0, num_input_rows="3")], root=feeds)
    streamfeed.append(spark, ERROR_REASONS_1, [error_reason_row(run, 0, 1)], root=feeds)

    # The service is unavailable for the first try and every retry: the first push
    # query fails at its first micro-batch and the load ends with the push's failure.
    push_server.fail_next(4, 503)
    failed = Host(tmp_path, "dbfs:/feeds", name="failed")
    assert failed.finish() == 1
    err = failed.err_path.read_text()
    assert "HTTPError: the push service answered 503 Service Unavailable for url: " in err
    assert "the push was tried 4 times" in err
    assert push_server.received == [] and push_server.refused == {503: 4}
    for text in (err, failed.output()):
        assert push_server.push_url.split("?")[1] not in text
        assert push_server.push_url.split("key=")[1] not in text

    # Loaded again, the first query resumes from its checkpoint: the micro-batch that
    # was never committed is pushed now (a dropped connection is simply tried again).
    push_server.fail_next(1, DROP)
    host = Host(tmp_path, "dbfs:/feeds", name="again")
    try:
        (pushed,) = wait_for(push_server, 1, host)
        assert [(r["batchId"], r["numInputRows"], r["index"]) for r in pushed["rows"]] == [
            ("0", "3", "1")]
        host.stop_queries()
        wait_for(push_server, 2, host)  # the second query, from a checkpoint of its own
        host.stop_queries()
        assert host.finish() == 0, host.err_path.read_text()[-4000:]
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
    assert host.output().count("succeded <Response [200]>") == 2
