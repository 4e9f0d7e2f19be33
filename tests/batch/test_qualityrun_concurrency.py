"""Batch runs at the same time, each in a process of its own: two runs of one template
process each pending file once (the second waits for the first, then finds nothing
pending), runs of different templates do not wait for each other, and a run that dies
while it holds its template's lock does not block the next one."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from session_support import query_rows

from .batch_support import (FILE_A, FILE_B, ORDERS_HEADER, Template, alerts, create_silver_table,
                            error_reasons, land, pending, put_template, run_ids, summary)

CHILD = Path(__file__).with_name("batch_child.py")
FILE_C = ORDERS_HEADER + "\n8,Heath,2024-03-08,30.00,1\n9,,2024-03-09,40.00,1\n"
WAIT = 300  # seconds a child may take at most


class Child:
    def __init__(self, tmp_path, lake_root, t, name, start_signal, hold=None):
        self.output = tmp_path / f"{name}.out"
        args = [sys.executable, str(CHILD), str(lake_root), str(tmp_path / f"ms-{name}"), t.fnt_id,
                t.source_system, t.silver_table, t.silver_location, str(start_signal)]
        if hold:
            args += ["--hold", str(hold)]
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                            env={**os.environ, "PYTHONUNBUFFERED": "1"})

    def text(self):
        return self.output.read_text()

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT
        while not condition():
            assert self.process.poll() is None, f"the child ended before {what}:\n{self.text()}"
            assert time.monotonic() < deadline, f"no {what} in time:\n{self.text()}"
            time.sleep(0.2)

    def finish(self):
        assert self.process.wait(timeout=WAIT) == 0, self.text()
        return self.text()


def waiting_lines(text, t):
    return [line for line in text.splitlines() if "waiting" in line and t.fnt_id in line]


def prepared(spark, metacon, lake_root, unique, suffix, files):
    t = Template(unique + suffix)
    put_template(metacon, t)
    create_silver_table(spark, t)
    for name, text in files:
        land(metacon, lake_root, t, name, text, tracking_id=f"land-{t.unique}")
    return t


def test_two_runs_of_a_template_process_each_file_once_and_other_templates_go_on(
        spark, lake_root, metacon, unique, tmp_path):
    same = prepared(spark, metacon, lake_root, unique, "s",
                    [("a.csv", FILE_A), ("b.csv", FILE_B), ("c.csv", FILE_C)])
    other = prepared(spark, metacon, lake_root, unique, "o", [("a.csv", FILE_A)])
    go = tmp_path / "go"
    children = [Child(tmp_path, lake_root, same, "first", go), Child(tmp_path, lake_root, same, "second", go),
                Child(tmp_path, lake_root, other, "other", go)]
    for child in children:
        child.wait_for(lambda c=child: "ready" in c.text(), "session")
    go.touch()
    outputs = [child.finish() for child in children]

    # one run of the template did the work; the other found nothing pending
    jobs = run_ids(metacon, same)
    assert len(jobs) == 1
    job = jobs[0]
    assert pending(metacon, same) == []
    assert [row[:3] for row in summary(metacon, same, job)] == [("10", "5", "5")]
    # (the children registered the bad-row table in metastores of their own)
    bad = spark.read.format("delta").load(same.area("Silver", "error") + same.file_template)
    assert bad.count() == 5 and bad.select("id").distinct().count() == 5
    assert len(error_reasons(metacon, job)) == 6
    assert len(alerts(metacon, same, job)) == 1
    loaded = [r.order_id for r in spark.table(same.silver_table).collect()]
    assert len(loaded) == 5 and len(set(loaded)) == 4  # order 1 arrives in two files
    # the other template's run neither waited nor was waited for
    assert waiting_lines(outputs[2], other) == []
    assert summary(metacon, other, run_ids(metacon, other)[0])[0][:3] == ("5", "1", "4")
    assert all(len(waiting_lines(text, same)) <= 1 for text in outputs[:2])


def test_a_run_that_died_holding_the_lock_does_not_block_the_next(spark, lake_root, metacon,
                                                                   unique, tmp_path):
    t = prepared(spark, metacon, lake_root, unique, "k", [("a.csv", FILE_A)])
    go, held = tmp_path / "go", tmp_path / "held"
    go.touch()
    holder = Child(tmp_path, lake_root, t, "holder", go, hold=held)
    holder.wait_for(held.exists, "lock")
    waiter = Child(tmp_path, lake_root, t, "waiter", go)
    waiter.wait_for(lambda: waiting_lines(waiter.text(), t), "waiting line")

    holder.process.send_signal(signal.SIGKILL)
    holder.process.wait(timeout=60)
    text = waiter.finish()

    assert len(waiting_lines(text, t)) == 1
    assert waiting_lines(text, t)[0] == (f"waiting for template '{t.fnt_id}': another run of the "
                                         "template holds its lock")
    job = run_ids(metacon, t)
    assert len(job) == 1 and pending(metacon, t) == []
    assert summary(metacon, t, job[0])[0][:3] == ("5", "1", "4")
    assert query_rows(metacon, "select count(*) from dbo.t_file_info where fnt_id = ?"
                               " and dqf_status is not null", t.fnt_id) == [("1",)]
