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
