"""The bad-row table keeps the history of the template's runs: runs that land their files
under the same paths each keep their bad rows, and a re-run after a failure keeps each
rejected row once."""

import pytest
from pyspark.sql import functions as F

from .batch_support import FILE_A, create_silver_table, land, put_template, run_ids, summary

qualityrun = pytest.importorskip("velmora.qualityrun")


def bad_rows_by_run(spark, t):
    counts = spark.table(t.bad_row_table).groupBy("tracking_id").count().collect()
    return {r["tracking_id"]: r["count"] for r in counts}


def test_bad_rows_of_every_completed_run_stay_and_a_rerun_stores_them_once(
        spark, lake_root, metacon, template, monkeypatch):
    t = template
    put_template(metacon, t)
    create_silver_table(spark, t)

    # three days: the file lands under the same path each day; the second day's first
    # attempt fails while loading, after its bad rows were stored, and runs again
    land(metacon, lake_root, t, "a.csv", FILE_A, tracking_id=f"day1-{t.unique}")
    t.validator().validate()

    land(metacon, lake_root, t, "a.csv", FILE_A, tracking_id=f"day2-{t.unique}")

    class Failing:
        def __init__(self, *args):
            pass

        def table_load(self):
            raise RuntimeError("the Silver table is unreachable")

    with monkeypatch.context() as patch:
        patch.setattr(qualityrun, "DeltaTableLoad", Failing)
        with pytest.raises(RuntimeError, match="unreachable"):
            t.validator().validate()
    t.validator().validate()

    land(metacon, lake_root, t, "a.csv", FILE_A, tracking_id=f"day3-{t.unique}")
    t.validator().validate()

    runs = run_ids(metacon, t)
    assert len(runs) == 4
    stored = bad_rows_by_run(spark, t)
    closed = {job: [s for s in summary(metacon, t, job) if s[2] is not None] for job in runs}
    logged = {job: int(rows[0][2]) for job, rows in closed.items() if rows}
    # the failed attempt never closed its summary and keeps no rows; each completed run
    # keeps the bad rows its summary counts
    assert len(logged) == 3 and set(logged.values()) == {4}
    assert stored == logged
    assert spark.table(t.bad_row_table).where(F.col("tracking_id").isNull()).count() == 0
