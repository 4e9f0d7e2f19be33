"""The main job on a local standalone Spark cluster (scripts/cluster.sh): with executors in
processes of their own, which learn the lake, class path and Python only from the
application's settings, the run gives the same counts, tables and printed lines as in a
local session, and the UDFs shipped to the executors (masking with its key, the Kafka
feed's parser) run there."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from pyspark.sql import functions as F

from session_support import kept_settings, query_rows
from standins import sparkconf
from test_main_job import BAD, GOOD, GOOD_ORDERS, LANDED, RUN_SETTINGS

main_job = pytest.importorskip("jobs.main_job")

ROOT = Path(__file__).resolve().parents[2]
CLUSTER = ROOT / "scripts" / "cluster.sh"
APP = Path(__file__).resolve().parent / "cluster_app.py"


def cluster(command):
    return subprocess.run(["bash", str(CLUSTER), command], capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="session")
def cluster_master():
    """The master's URL of the local cluster, started when it is down; a cluster this
    fixture started is stopped when the test run ends, one that was up stays up."""
    was_up = cluster("status").stdout.startswith("up")
    started = cluster("start")
    assert started.returncode == 0, started.stdout + started.stderr
    yield cluster("url").stdout.strip()
    if not was_up:
        cluster("stop")


def tables(spark, con, sample, job_run_id):
    """The run's rows in the Silver table (but for when each was loaded), in the bad-row
    table and in the error-reason table, as text, with the run's own names and id
    replaced by placeholders. The row key `id` counts rows per partition of the read,
    which the session's parallelism shapes: each key is given as the order it marks."""
    silver = spark.read.format("delta").load(sample.area("Silver", "success") + sample.file_template)
    bad = (spark.read.format("delta").load(sample.area("Silver", "error") + sample.file_template)
           .where(F.col("tracking_id") == job_run_id))
    order_of = {r.id: f"<id of order {r.order_id}>" for r in bad.select("id", "order_id").collect()}
    reasons = query_rows(con, 'select id, "column", "Validationtype", "batchId"'
                              ' from dbo.t_log_error_reason_data where "tracking_id" = ?', job_run_id)
    rows = dict(
        silver=sorted((list(r) for r in silver.drop("start_date").collect()), key=repr),
        bad=sorted(([order_of[r.id], *r[1:]] for r in bad.collect()), key=repr),
        reasons=sorted([order_of.get(r[0], r[0]), *r[1:]] for r in reasons))
    return json.loads(json.dumps(rows, default=str).replace(job_run_id, "<run>")
                      .replace(sample.source_system, "<source>"))


def own_names(texts, sample, job_run_id):
    return [t.replace(job_run_id, "<run>").replace(sample.fnt_id, "<template>")
            .replace(sample.source_system, "<source>").replace(sample.db_name, "<db>") for t in texts]


def test_main_job_on_a_cluster_gives_what_a_local_session_gives(spark, lake_root, metacon, cluster_master,
                                                                tmp_path, unique, capsys):
    from cluster_app import sample
    from velmora.veil import Data_masking

    on_cluster, local = sample("c" + unique), sample("l" + unique)
    conf = tmp_path / "spark-conf"
    sparkconf.write_log4j(conf / "log4j2.properties")
    out = tmp_path / "seen.json"
    # The application names its Python in its settings alone (local_session's `python`).
    env = {k: v for k, v in os.environ.items() if k != "PYSPARK_PYTHON"}
    env.update(SPARK_CONF_DIR=str(conf), VELMORA_LAKE_ROOT=str(lake_root))
    # The cluster's run in a process of its own, on this session's lake; the local run
    # of the same sample here meanwhile.
    log = tmp_path / "app.log"
    with open(log, "w") as output:
        app = subprocess.Popen([sys.executable, str(APP), cluster_master, str(lake_root), str(tmp_path / "ms"),
                                "c" + unique, str(out)], env=env, cwd=tmp_path, stdout=output,
                               stderr=subprocess.STDOUT)
    try:
        with kept_settings(spark, RUN_SETTINGS):
            expected = main_job.run(spark, lake_root, local)
        printed = capsys.readouterr().out.splitlines()[-4:]
        app.wait(timeout=900)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    assert app.returncode == 0, log.read_text(errors="replace")[-6000:]
    seen = json.loads(out.read_text())

    got = seen["report"]
    assert {k: got[k] for k in ("groups", "landed", "good", "bad", "duplicates", "bad_rows")} == dict(
        groups=1, landed=LANDED, good=GOOD, bad=BAD, duplicates=0, bad_rows=BAD)
    assert {k: v for k, v in got.items() if k != "job_run_id"} == \
        {k: v for k, v in expected.items() if k != "job_run_id"}
    cluster_tables = tables(spark, metacon, on_cluster, got["job_run_id"])
    assert cluster_tables == tables(spark, metacon, local, expected["job_run_id"])
    assert [row[0] for row in cluster_tables["silver"]] == GOOD_ORDERS
    assert len(cluster_tables["reasons"]) == got["error_reasons"]
    assert own_names(seen["printed"], on_cluster, got["job_run_id"]) == \
        own_names(printed, local, expected["job_run_id"])

    # Tasks ran in the executors of the application, whose environment names no lake.
    assert seen["executors"] == 2
    assert seen["tasks"] == [{"executor": True, "lake_root": None}] * 4
    assert seen["masked"] == sorted([v, Data_masking.mask_token_func(v), v]
                                    for v in ["abcdefghij", "Zoë 😀 Ltd", "", "x" * 40])
    assert seen["feed"] == sorted([["Ada", 9007199254740993, True, None], [None, None, None, "2001-01-01"]],
                                  key=repr)
