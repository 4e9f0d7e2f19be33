"""Writer of the stream tables that the dashboard push job reads.

On the workspace, other jobs fill ``default.stream_logs`` (rows of the stream-log form
that the listener writes), the error-reason tables ``devicesimulator.errorreasondata1``
and ``devicesimulator.errorreasondata``, and the bad-row table
``devicesimulator.baddfdata``. Locally this module creates and feeds them, for tests
and sample runs:

    create_tables(spark)                      # managed tables of the session's catalog
    create_tables(spark, root="dbfs:/feeds")  # Delta tables at root/<folder>, registered
    append(spark, STREAM_LOGS, [stream_log_row("t1", 0, num_input_rows=3)])

A process that shares only the files with another (each Spark process has a metastore
of its own) writes by path: ``create_at(spark, root)`` and ``append(..., root=root)``,
while the other registers the same folders under the table names with
``create_tables(spark, root=root)``.
"""

from __future__ import annotations

import datetime
from typing import Iterable, Mapping

STREAM_LOGS = "default.stream_logs"
ERROR_REASONS_1 = "devicesimulator.errorreasondata1"
ERROR_REASONS = "devicesimulator.errorreasondata"
BAD_ROWS = "devicesimulator.baddfdata"

STREAM_LOG_SCHEMA = (
    "id string, runId string, name string, timestamp timestamp, batchId string, "
    "numInputRows string, inputRowsPerSecond string, processedRowsPerSecond string, "
    "cnt string, malformed string, tracking_id string")
ERROR_REASON_SCHEMA = (
    "id string, column string, Validationtype string, tracking_id string, batchId string")
BAD_ROW_SCHEMA = "id bigint, payload string, column_success string, tracking_id string, batch_id int"

# table name -> (folder under a root, schema)
TABLES: dict[str, tuple[str, str]] = {
    STREAM_LOGS: ("stream_logs", STREAM_LOG_SCHEMA),
    ERROR_REASONS_1: ("errorreasondata1", ERROR_REASON_SCHEMA),
    ERROR_REASONS: ("errorreasondata", ERROR_REASON_SCHEMA),
    BAD_ROWS: ("baddfdata", BAD_ROW_SCHEMA),
}


def _sql_text(value: str) -> str:
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def location(root: str, table: str) -> str:
    return root.rstrip("/") + "/" + TABLES[table][0]


def create_at(spark, root: str) -> None:
    """Creates the four Delta tables by path under ROOT (kept when they exist)."""
    from delta.tables import DeltaTable

    for table, (_, schema) in TABLES.items():
        (DeltaTable.createIfNotExists(spark).location(location(root, table))
         .addColumns(spark.createDataFrame([], schema).schema).execute())


def create_tables(spark, root: str | None = None) -> None:
    """Creates database ``devicesimulator`` and the four tables under their names:
    managed tables, or tables over the Delta folders under ROOT (made when missing)."""
    spark.sql("CREATE DATABASE IF NOT EXISTS devicesimulator")
    if root is not None:
        create_at(spark, root)
    for table, (_, schema) in TABLES.items():
        if root is None:
            spark.sql(f"CREATE TABLE IF NOT EXISTS {table} ({schema}) USING DELTA")
        else:
            spark.sql(f"CREATE TABLE IF NOT EXISTS {table} USING DELTA "
                      f"LOCATION {_sql_text(location(root, table))}")


def append(spark, table: str, rows: Iterable[Mapping | tuple], root: str | None = None) -> None:
    """Appends ROWS (dicts by column name, or tuples in column order) to TABLE, by name
    or, with ROOT, by path."""
    schema = TABLES[table][1]
    rows = list(rows)
    if rows and isinstance(rows[0], Mapping):
        names = [c.strip().split(" ")[0] for c in schema.split(",")]
        rows = [tuple(r.get(n) for n in names) for r in rows]
    writer = spark.createDataFrame(rows, schema).write.format("delta").mode("append")
    if root is None:
        writer.saveAsTable(table)
    else:
        writer.save(location(root, table))


def stream_log_row(tracking_id: str, batch_id, *, name: str | None = "telemetry",
                   num_input_rows="1", timestamp: datetime.datetime | None = None,
                   query_id: str = "q-1", run_id: str = "r-1") -> dict:
    """One stream-log row as the listener writes it (numbers as text)."""
    return {
        "id": query_id, "runId": run_id, "name": name,
        "timestamp": timestamp or datetime.datetime(2026, 1, 1, 12, 0, 0),
        "batchId": str(batch_id), "numInputRows": str(num_input_rows),
        "inputRowsPerSecond": "1.5", "processedRowsPerSecond": "2.5",
        "cnt": None, "malformed": None, "tracking_id": tracking_id,
    }


def error_reason_row(tracking_id: str, batch_id, row_id, column: str = "temperature",
                     rule: str = "CheckNull") -> dict:
    """One error-reason row of a stream batch."""
    return {"id": str(row_id), "column": column, "Validationtype": rule,
            "tracking_id": tracking_id, "batchId": str(batch_id)}


def copy_listener_rows(spark, tracking_id: str, root: str | None = None) -> int:
    """Appends the listener's rows of one run (devicesimulator.stream_logs) to
    default.stream_logs; returns how many."""
    rows = [r.asDict() for r in spark.table("devicesimulator.stream_logs")
            .where(f"tracking_id = {_sql_text(tracking_id)}").collect()]
    if rows:
        append(spark, STREAM_LOGS, rows, root=root)
    return len(rows)
