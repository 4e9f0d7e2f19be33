"""Shared fixtures: one SparkSession per test run on the local platform.

The session gets a lake root and a metastore of its own under pytest's temporary
folder, so tests never touch the lake of the main job. The metadata database and the
identity endpoint are the real local services started by scripts/test.sh.
"""

import json
import os
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

SCOPE = "zuq-prd-scope"


def state_dir() -> Path:
    return Path(os.environ.get("VELMORA_STATE_DIR") or Path.home() / ".velmora")


def load_state(name):
    with open(state_dir() / name, encoding="utf-8") as fh:
        return json.load(fh)


@pytest.fixture(scope="session")
def lake_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("lake")
    os.environ["VELMORA_LAKE_ROOT"] = str(root)
    return root


@pytest.fixture(scope="session")
def spark(lake_root, tmp_path_factory):
    from pyspark.sql import SparkSession

    from standins import sparkconf

    # Spark's Python workers run the interpreter named here (not spark.pyspark.python,
    # which only spark-submit reads), so they see the same installed velmora.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    metastore = tmp_path_factory.mktemp("metastore")
    settings = sparkconf.spark_settings(lake_root=str(lake_root), metastore=str(metastore))
    builder = SparkSession.builder.appName("velmora-tests").master("local[2]")
    for key, value in settings.items():
        builder = builder.config(key, value)
    builder = builder.config("spark.sql.shuffle.partitions", "4")
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="session")
def scope_secrets():
    return load_state("secrets.json")["scopes"][SCOPE]


@pytest.fixture(scope="session")
def dbconnection(spark, scope_secrets):
    from velmora.sqllink import DBconnection

    return DBconnection(database=scope_secrets["QVA-SQLDB-DBName"],
                        server=scope_secrets["QVA-SQLDB-ServerName"], spark1=spark)


@pytest.fixture(scope="session")
def metacon(dbconnection):
    """One metadata connection for the tests that only need a connection."""
    return dbconnection.fn_get_connection()


@pytest.fixture
def unique():
    """A short unique suffix for names of tables, functions and rows of one test."""
    return uuid.uuid4().hex[:10]


def run_sql(con, sql):
    """Runs plain SQL on a metadata connection (test set-up only)."""
    stmt = con.createStatement()
    try:
        stmt.execute(sql)
    finally:
        stmt.close()


def query_rows(con, sql, *values):
    """Rows of a parameterised query as tuples of text (test read-back only)."""
    stmt = con.prepareStatement(sql)
    try:
        for i, v in enumerate(values, start=1):
            stmt.setString(i, v)
        rs = stmt.executeQuery()
        n = rs.getMetaData().getColumnCount()
        rows = []
        while rs.next():
            rows.append(tuple(rs.getString(i) for i in range(1, n + 1)))
        return rows
    finally:
        stmt.close()
