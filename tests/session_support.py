"""Helpers every test folder may import (``from session_support import query_rows``):
the local platform's state folder and secret scope, plain SQL on a metadata
connection for set-up and read-back, and the printed lines of a test.

The root conftest.py also offers `run_sql` and `query_rows` as fixtures. Import
helpers from here, not from a conftest: conftest modules of folders without
__init__.py all load under the one name "conftest", so which one an import finds
depends on the order pytest visits the folders.
"""

import contextlib
import json
import os
from pathlib import Path

# Rows of a parameterised query as tuples of text (test read-back only).
from standins.metaseed import query_rows  # noqa: F401

SCOPE = "zuq-prd-scope"


def state_dir() -> Path:
    return Path(os.environ.get("VELMORA_STATE_DIR") or Path.home() / ".velmora")


def load_state(name):
    with open(state_dir() / name, encoding="utf-8") as fh:
        return json.load(fh)


def run_sql(con, sql):
    """Runs plain SQL on a metadata connection (test set-up only)."""
    stmt = con.createStatement()
    try:
        stmt.execute(sql)
    finally:
        stmt.close()


@contextlib.contextmanager
def kept_settings(spark, keys):
    """Puts the session settings `keys` back as they were (unset when they were) when
    the block ends: for tests of runs that change settings of the shared session."""
    saved = {key: spark.conf.get(key, None) for key in keys}
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                spark.conf.unset(key)
            else:
                spark.conf.set(key, value)


# Delta's session-wide schema merge, which a loader sets on before every load and leaves on.
AUTO_MERGE = "spark.databricks.delta.schema.autoMerge.enabled"


def put_setting(spark, key, value):
    """Sets the session setting `key` to `value`, or unsets it when `value` is None."""
    if value is None:
        spark.conf.unset(key)
    else:
        spark.conf.set(key, value)


def printed_lines(capsys):
    """The lines printed since the last capture."""
    return capsys.readouterr().out.splitlines()


def open_metadata_connections(spark, con):
    """The client ports of the connections to the metadata database that this test
    process holds open, as the database itself lists them (pg_stat_activity), less
    `con`, the one asking. Connections are opened in the Spark driver's JVM, so these
    are the database's client connections whose port is a local port of a TCP socket of
    that JVM: the connections of other processes on the same database never count."""
    import psutil

    server_port = int(query_rows(con, "select current_setting('port')")[0][0])
    jvm = psutil.Process(spark._jvm.java.lang.ProcessHandle.current().pid())
    local_ports = {c.laddr.port for c in jvm.net_connections(kind="tcp")
                   if c.raddr and c.raddr.port == server_port}
    rows = query_rows(con, "select client_port::text from pg_stat_activity"
                           " where datname = current_database() and pid <> pg_backend_pid()"
                           " and backend_type = 'client backend'")
    return sorted(int(port) for (port,) in rows if port is not None and int(port) in local_ports)
