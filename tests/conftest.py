"""Session fixtures of every test folder: one SparkSession per test run on the local
platform, the metadata connection and its secrets, unique names.

The session gets a lake root and a metastore of its own under pytest's temporary
folder, so tests never touch the lake of the main job. The metadata database and the
identity endpoint are the real local services started by scripts/test.sh.

Each subsystem's tests live in a folder of their own (tests/<subsystem>/) with a
conftest.py for that folder's fixtures; helpers shared by all folders are in
session_support.py.
"""

import os
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(TESTS))
# The helper modules of every test folder (<area>_support.py, unique names) import by
# name from any folder, whichever folder pytest visits first.
for _folder in sorted(TESTS.iterdir()):
    if _folder.is_dir() and not (_folder / "__init__.py").exists() and (_folder / "conftest.py").exists():
        sys.path.append(str(_folder))

from session_support import SCOPE, load_state, query_rows, run_sql, state_dir  # noqa: E402

# Helpers that `from conftest import ...` finds in every folder (see below).
_SHARED = dict(SCOPE=SCOPE, load_state=load_state, state_dir=state_dir, run_sql=run_sql,
               query_rows=query_rows)


def pytest_plugin_registered(plugin):
    """Every folder's conftest.py without __init__.py loads under the one module name
    "conftest", so `from conftest import query_rows` finds whichever loaded last. Each
    such conftest gets the root helpers it does not define itself."""
    if getattr(plugin, "__name__", None) == "conftest" and getattr(plugin, "__file__", None) != __file__:
        for name, value in _SHARED.items():
            if not hasattr(plugin, name):
                setattr(plugin, name, value)


@pytest.fixture(scope="session")
def lake_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("lake")
    os.environ["VELMORA_LAKE_ROOT"] = str(root)
    return root


@pytest.fixture(scope="session")
def spark(lake_root, tmp_path_factory):
    from standins import sparkconf

    # Spark's Python workers run the interpreter named here (not spark.pyspark.python,
    # which only spark-submit reads), so they see the same installed velmora.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    metastore = tmp_path_factory.mktemp("metastore")
    session = sparkconf.local_session("velmora-tests", str(lake_root), str(metastore),
                                      extra={"spark.sql.shuffle.partitions": "4"})
    yield session
    session.stop()


@pytest.fixture(scope="session")
def silver_schema(spark):
    """The workspace's silver schema ("tolvane_dev.silver"), made once per test run: the
    bad-row tables and the Silver tables live in it."""
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    return "tolvane_dev.silver"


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
    con = dbconnection.fn_get_connection()
    yield con
    con.close()


@pytest.fixture
def closing():
    """closing(thing) -> thing: closes `thing` (a metadata connection, a run-log writer,
    anything with a close method) when the test ends, however it ends, so a test leaves
    no connection of its own open. Closing twice does nothing to a connection or a
    writer, so a test may close one itself."""
    things = []

    def keep(thing):
        things.append(thing)
        return thing

    yield keep
    failures = []
    for thing in reversed(things):
        try:
            thing.close()
        except Exception as exc:  # the others are closed all the same
            failures.append(exc)
    if failures:
        raise failures[0]


@pytest.fixture
def unique():
    """A short unique suffix for names of tables, functions and rows of one test."""
    return uuid.uuid4().hex[:10]


@pytest.fixture(scope="session", name="run_sql")
def run_sql_fixture():
    """run_sql(con, sql): plain SQL on a metadata connection (test set-up only)."""
    return run_sql


@pytest.fixture(scope="session", name="query_rows")
def query_rows_fixture():
    """query_rows(con, sql, *values): rows of a query as tuples of text."""
    return query_rows
