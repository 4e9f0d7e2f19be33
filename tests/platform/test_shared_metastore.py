"""The Hive metastore in the local PostgreSQL server: Spark applications that run at the
same time share the tolvane_dev catalog; the tables of an old Derby metastore are
registered again by their locations."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from standins import metastore, sparkconf

APPS = Path(__file__).resolve().parent / "metastore_apps.py"


def run_apps(tmp_path, *commands):
    """Runs the applications of metastore_apps.py at the same time and waits for all;
    each gets a Spark configuration folder of its own (logging only)."""
    conf = tmp_path / "spark-conf"
    sparkconf.write_log4j(conf / "log4j2.properties")
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, SPARK_CONF_DIR=str(conf))
    procs = [subprocess.Popen([sys.executable, str(APPS), *map(str, command)], env=env, cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for command in commands]
    outputs = [proc.communicate(timeout=900)[0] for proc in procs]
    for proc, output in zip(procs, outputs):
        assert proc.returncode == 0, output[-4000:]


@pytest.fixture
def metastore_db():
    """A metastore database of this test's own, made from the platform's empty one."""
    database = metastore.create_database()
    yield database
    metastore.drop_database(database)


def test_two_applications_at_once_share_the_catalog(tmp_path, metastore_db, unique):
    lake, schema = tmp_path / "lake", f"shared_{unique}"
    run_apps(tmp_path, *[("peer", lake, metastore_db.name, mine, other, schema, tmp_path)
                         for mine, other in (("a", "b"), ("b", "a"))])

    for mine, other in (("a", "b"), ("b", "a")):
        seen = json.loads((tmp_path / f"{mine}.json").read_text())
        assert seen == {"rows": [[other, 1], [other, 2]], "own": [other],
                        "tables": ["t_a", "t_b"], "other_running": True}


def test_tables_of_an_old_derby_metastore_are_registered_again(spark, lake_root, tmp_path, unique):
    schema, old = f"old_{unique}", tmp_path / "old-metastore"
    run_apps(tmp_path, ("old-derby", lake_root, old, schema))
    said = []

    registered, left_out = metastore.import_derby(spark, old, say=said.append)

    assert registered == [f"{schema}.kept", f"{schema}.managed"]
    assert left_out == [f"{schema}.gone", f"{schema}.plain"]
    for name in ("kept", "managed"):
        assert sorted(tuple(r) for r in spark.table(f"tolvane_dev.{schema}.{name}").collect()) == [(1, "a"), (2, "b")]
    assert f"metastore: left out {schema}.plain: not a Delta table (parquet); create it again" in said
    assert any(line.startswith(f"metastore: left out {schema}.gone: no Delta table at ") for line in said)
    # the files stay where they were; registering again adds nothing
    assert spark.sql(f"DESCRIBE DETAIL tolvane_dev.{schema}.kept").first().location \
        == f"dbfs:/Volumes/old/{schema}/kept"
    assert metastore.import_derby(spark, old, say=said.append) == ([], left_out)


def test_the_platform_start_makes_the_stream_log_over_a_log_without_commit(tmp_path, metastore_db):
    """A driver killed during the listener's first row left a _delta_log folder without a
    commit (and a data file): the platform's start moves it aside and makes the table."""
    lake = tmp_path / "lake"
    location = f"{sparkconf.WAREHOUSE}/devicesimulator.db/stream_logs"
    folder = sparkconf.lake_file(lake, location)
    (folder / "_delta_log").mkdir(parents=True)
    (folder / "part-00000-c000.snappy.parquet").write_bytes(b"PAR1 cut short")
    then = 1_700_000_000
    for path in [folder, *folder.rglob("*")]:
        os.utime(path, (then, then))
    conf = tmp_path / "spark-conf"
    sparkconf.write_log4j(conf / "log4j2.properties")
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, SPARK_CONF_DIR=str(conf))
    script = Path(metastore.__file__)
    command = [sys.executable, str(script), "create-stream-tables", "--lake-root", str(lake),
               "--metastore-db", metastore_db.name]

    first = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert first.returncode == 0, first.stdout[-4000:] + first.stderr[-4000:]
    (aside,) = folder.parent.glob("stream_logs-leftover-*")
    assert sorted(p.name for p in aside.iterdir()) == ["_delta_log", "part-00000-c000.snappy.parquet"]
    lines = first.stdout.splitlines()
    assert f"stream log: {location} held files but no Delta table (a first write that did not " \
           f"finish); moved to {location.rsplit('/', 1)[0]}/{aside.name}, and " \
           "devicesimulator.stream_logs is made anew" in lines
    assert "metastore: created the table devicesimulator.stream_logs" in lines
    assert (folder / "_delta_log" / "00000000000000000000.json").is_file()
