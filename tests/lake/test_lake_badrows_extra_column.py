"""Bad rows that carry a column the bad-row table lacks (a landed column the template
does not name): the table gains the column, whether the append creates the table or
finds it, whatever the session's schema auto-merge setting, and also when the rows
replace those of an unfinished attempt; the session's setting is left as it was."""

import pytest
from pyspark.sql import functions as F

from lake_support import Attempts
from session_support import AUTO_MERGE, kept_settings, put_setting

# the session's setting before the append: never set, off, on
SETTINGS = [None, "false", "true"]


def bad_rows(spark, run, source, extra=None):
    """One bad row of `run` from the landed file `source`, with the column `extra`."""
    rows = spark.createDataFrame([(7, "v", source, run, "CheckNull_v")],
                                 "id long, v string, Source_file string, tracking_id string,"
                                 " column_success string")
    return rows.withColumn(extra, F.lit(f"{extra} of {run}")) if extra else rows


def stored(spark, table):
    return sorted(tuple(r) for r in spark.table(table).collect())


def mover_of(mover_parts, db_name):
    """A mover of the test's template under another DbName (another bad-row table)."""
    from velmora.relocator import Movefiles

    config = mover_parts["config"]
    tables = {**config["deltalake_configs"], "DbName": db_name}
    return Movefiles(**{**mover_parts, "config": {**config, "deltalake_configs": tables}})


@pytest.mark.parametrize("extra", ["note", "order note"])
def test_bad_rows_with_a_column_the_table_lacks_are_kept_whatever_the_session(
        spark, silver_schema, mover_parts, unique, extra):
    source = f"/Volumes/land_{unique}/a.csv"
    columns = ["id", "v", "Source_file", "tracking_id", "column_success", extra]
    with kept_settings(spark, [AUTO_MERGE]):
        for n, setting in enumerate(SETTINGS):
            # the first append creates the table, with the column
            first = f"sales{unique}f{n}"
            put_setting(spark, AUTO_MERGE, setting)
            mover_of(mover_parts, first).fn_move_baddf_silver(
                bad_rows(spark, "job-0", source, extra), None, f"first_{n}", None)
            assert spark.conf.get(AUTO_MERGE, None) == setting
            table = f"tolvane_dev.silver.{first}_orders_baddfdata"
            assert spark.table(table).columns == columns
            assert stored(spark, table) == [("7", "v", source, "job-0", "CheckNull_v",
                                             f"{extra} of job-0")]

            # a later append finds the table an earlier run made, without the column
            later = f"sales{unique}l{n}"
            mover = mover_of(mover_parts, later)
            put_setting(spark, AUTO_MERGE, None)
            mover.fn_move_baddf_silver(bad_rows(spark, "job-1", source), None, f"later_{n}", None)
            put_setting(spark, AUTO_MERGE, setting)
            mover.fn_move_baddf_silver(bad_rows(spark, "job-2", source, extra), None,
                                       f"later_{n}", None)
            assert spark.conf.get(AUTO_MERGE, None) == setting
            table = f"tolvane_dev.silver.{later}_orders_baddfdata"
            assert spark.table(table).columns == columns
            assert stored(spark, table) == [
                ("7", "v", source, "job-1", "CheckNull_v", None),
                ("7", "v", source, "job-2", "CheckNull_v", f"{extra} of job-2")]


def test_rows_that_replace_an_unfinished_attempt_may_bring_a_new_column(
        spark, silver_schema, mover_parts, dbconnection, metacon, unique):
    from velmora.statuspost import Dbwriters

    a, b = (f"/Volumes/land_{unique}/{name}.csv" for name in ("a", "b"))
    for n, setting in enumerate(SETTINGS):
        attempts = Attempts(spark, dbconnection, metacon, f"56{unique}{n}")
        db_name = f"sales{unique}r{n}"
        mover = mover_of({**mover_parts, "dbasecon": Dbwriters(metacon), "FNT_ID": attempts.fnt_id},
                         db_name)
        # an attempt on a stores its bad row (a has no note) and dies; b, which has one,
        # lands before the re-run, which rejects rows of both
        attempts.land("land-1", a)
        attempts.start("job-1", "land-1")
        with kept_settings(spark, [AUTO_MERGE]):
            put_setting(spark, AUTO_MERGE, None)
            mover.fn_move_baddf_silver(bad_rows(spark, "job-1", a), None, f"bad_{n}", None)
            attempts.land("land-2", b)
            attempts.start("job-2", "land-1|land-2")
            put_setting(spark, AUTO_MERGE, setting)
            rows = (bad_rows(spark, "job-2", a).withColumn("note", F.lit(None).cast("string"))
                    .unionByName(bad_rows(spark, "job-2", b, "note")))
            mover.fn_move_baddf_silver(rows, None, f"bad_{n}", None)
            assert spark.conf.get(AUTO_MERGE, None) == setting

        # the attempt's row is replaced by the re-run's rows
        assert stored(spark, f"tolvane_dev.silver.{db_name}_orders_baddfdata") == [
            ("7", "v", a, "job-2", "CheckNull_v", None),
            ("7", "v", b, "job-2", "CheckNull_v", "note of job-2")]
