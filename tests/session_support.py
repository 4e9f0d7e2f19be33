"""Helpers every test folder may import (``from session_support import query_rows``):
the local platform's state folder and secret scope, plain SQL on a metadata
connection for set-up and read-back, and the printed lines of a test.

The root conftest.py also offers `run_sql` and `query_rows` as fixtures. Import
helpers from here, not from a conftest: conftest modules of folders without
__init__.py all load under the one name "conftest", so which one an import finds
depends on the order pytest visits the folders.
"""

import json
import os
from pathlib import Path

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


def printed_lines(capsys):
    """The lines printed since the last capture."""
    return capsys.readouterr().out.splitlines()
