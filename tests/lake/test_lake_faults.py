"""The file mover under faults and odd names: a re-run after a failure stores each bad
row once while every completed run keeps its rows, bad-row columns with blanks or commas
reach the table, and a file template stays one folder."""

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F

from lake_support import Attempts, land_file, lake_file
from session_support import kept_settings
from velmora.relocator import Movefiles


def bad_rows(spark, run, files):
    """Bad rows of a run: two per landed file, as the rule engine hands them over."""
    rows = []
    for n, source in enumerate(files):
        for k in range(2):
            rows.append((n * 10 + k, f"v{n}{k}", source, run, f"CheckNull_v{k}"))
    ddl = "id long, v string, Source_file string, tracking_id string, column_success string"
    return spark.createDataFrame(rows, ddl)


def stored(spark, unique):
    table = spark.table(f"tolvane_dev.silver.sales{unique}_orders_baddfdata")
    return sorted((r["Source_file"], r["v"], r["tracking_id"]) for r in table.collect())


@pytest.fixture
def attempts(spark, dbconnection, metacon, unique):
    return Attempts(spark, dbconnection, metacon, f"55{unique}")


@pytest.fixture
def logged_mover(mover_parts, attempts, metacon):
    """A mover whose status writer holds the metadata connection, as in a batch run."""
    from velmora.statuspost import Dbwriters

    return Movefiles(**{**mover_parts, "dbasecon": Dbwriters(metacon), "FNT_ID": attempts.fnt_id})


def test_a_rerun_replaces_only_what_an_unfinished_attempt_stored(spark, silver_schema, attempts,
                                                                 logged_mover, unique):
    mover = logged_mover
    a, b, c = (f"/Volumes/land_{unique}/{name}.csv" for name in ("a", "b", "it's c"))
    # day 1: a and b land and their run completes
    attempts.land("land-1", a, b)
    attempts.start("job-1", "land-1")
    mover.fn_move_baddf_silver(bad_rows(spark, "job-1", [a, b]), None, f"bad_{unique}", None)
    attempts.finish("job-1", "land-1")
    # day 2: a and b land again under the same paths, with c; the run stores its bad
    # rows and then dies before its group ends
    attempts.land("land-2", a, b)
    attempts.land("land-3", c)
    attempts.start("job-2", "land-2|land-3")
    mover.fn_move_baddf_silver(bad_rows(spark, "job-2", [a, b, c]), None, f"bad_{unique}", None)
    # the files are still pending; a second run reads them once more (c alone fails now)
    attempts.start("job-3", "land-2|land-3")
    mover.fn_move_baddf_silver(bad_rows(spark, "job-3", [a, b]), None, f"bad_{unique}", None)
    mover.fn_move_baddf_silver(bad_rows(spark, "job-3", [c])
                               .where("v = 'v00'"), None, f"bad_{unique}", None)
    attempts.finish("job-3", "land-2|land-3")
    # day 3: a lands again and its run completes with no attempt before it
    attempts.land("land-4", a)
    attempts.start("job-4", "land-4")
    mover.fn_move_baddf_silver(bad_rows(spark, "job-4", [a]), None, f"bad_{unique}", None)
    attempts.finish("job-4", "land-4")

    by_run = {}
    for source, _, run in stored(spark, unique):
        by_run.setdefault(run, []).append(source)
    # every completed run keeps its rows; the unfinished attempt's rows are gone, each
    # rejected row of the re-run is there once
    assert by_run == {"job-1": [a, a, b, b], "job-3": [a, a, b, b, c], "job-4": [a, a]}


@pytest.mark.parametrize("rejected_again", [["b"], []], ids=["bad rows of the other file", "no bad rows"])
def test_a_rerun_takes_over_every_row_of_an_unfinished_attempt(spark, silver_schema, attempts,
                                                               logged_mover, unique, rejected_again):
    mover = logged_mover
    paths = {name: f"/Volumes/land_{unique}/{name}.csv" for name in ("a", "b")}
    a, b = paths["a"], paths["b"]
    # a's run completes; a lands again under the same path with b, and the attempt on
    # them stores bad rows of both, then dies
    attempts.land("land-1", a)
    attempts.start("job-1", "land-1")
    mover.fn_move_baddf_silver(bad_rows(spark, "job-1", [a]), None, f"bad_{unique}", None)
    attempts.finish("job-1", "land-1")
    attempts.land("land-2", a, b)
    attempts.start("job-2", "land-2")
    mover.fn_move_baddf_silver(bad_rows(spark, "job-2", [a, b]), None, f"bad_{unique}", None)
    # the re-run rejects rows of b alone, or none at all
    attempts.start("job-3", "land-2")
    if rejected_again:
        mover.fn_move_baddf_silver(bad_rows(spark, "job-3", [paths[n] for n in rejected_again]),
                                   None, f"bad_{unique}", None)
    else:
        mover.fn_remove_unfinished_baddf("job-3")
    attempts.finish("job-3", "land-2")

    by_run = {}
    for source, _, run in stored(spark, unique):
        by_run.setdefault(run, []).append(source)
    assert by_run == {"job-1": [a, a], **({"job-3": [b, b]} if rejected_again else {})}
    # once the files are done, nothing is taken over any more: the table stays as it is
    table = f"tolvane_dev.silver.sales{unique}_orders_baddfdata"
    versions = spark.sql(f"DESCRIBE HISTORY {table}").count()
    mover.fn_remove_unfinished_baddf("job-3")
    assert spark.sql(f"DESCRIBE HISTORY {table}").count() == versions


def held_blocks(spark):
    """The RDDs whose blocks Spark holds in storage, but Delta's own table states."""
    return {info.id() for info in spark.sparkContext._jsc.sc().getRDDStorageInfo()
            if not info.name().startswith("Delta Table State")}


def test_rows_held_for_the_write_are_let_go(spark, silver_schema, attempts, logged_mover, unique):
    # rows with lineage are held while their files are looked up and written, then let
    # go, also when the write fails
    a = f"/Volumes/land_{unique}/a.csv"
    attempts.land("land-1", a)
    attempts.start("job-1", "land-1")
    before = held_blocks(spark)
    logged_mover.fn_move_baddf_silver(bad_rows(spark, "job-1", [a]), None, f"bad_{unique}", None)
    assert held_blocks(spark) == before
    # a value that fails when it is computed fails the write
    failing = bad_rows(spark, "job-1", [a]).withColumn("extra", F.expr("raise_error('no value')"))
    with pytest.raises(Exception, match="no value"):
        logged_mover.fn_move_baddf_silver(failing, None, f"bad_{unique}", None)
    assert held_blocks(spark) == before
    assert [r for _, _, r in stored(spark, unique)] == ["job-1", "job-1"]


def test_without_the_run_log_bad_rows_are_only_appended(spark, silver_schema, mover, unique):
    # a writer without a metadata connection (or rows without lineage) never deletes
    a = f"/Volumes/land_{unique}/a.csv"
    for run in ("job-1", "job-2"):
        mover.fn_move_baddf_silver(bad_rows(spark, run, [a]), None, f"bad_{unique}", None)
    assert sorted(r for _, _, r in stored(spark, unique)) == ["job-1", "job-1", "job-2", "job-2"]


def test_bad_row_columns_with_blanks_or_commas_reach_the_table(spark, silver_schema, attempts,
                                                               logged_mover, unique):
    mover = logged_mover
    attempts.land("land-1", "/Volumes/l/a.csv")
    attempts.start("job-1", "land-1")
    rows = spark.createDataFrame([(1, "x", "y", "/Volumes/l/a.csv", "job-1")],
                                 "id long, `order id` string, `a,b;c=d` string, Source_file string,"
                                 " tracking_id string")
    mover.fn_move_baddf_silver(rows, None, f"odd_{unique}", None)
    table = spark.table(f"tolvane_dev.silver.sales{unique}_orders_baddfdata")
    assert table.columns == ["id", "order id", "a,b;c=d", "Source_file", "tracking_id"]
    assert [tuple(r) for r in table.collect()] == [("1", "x", "y", "/Volumes/l/a.csv", "job-1")]
    # a second attempt on the same pending file replaces the first one's rows in the
    # table of mapped names
    attempts.start("job-2", "land-1")
    mover.fn_move_baddf_silver(rows.withColumn("tracking_id", F.lit("job-2")), None,
                               f"odd_{unique}", None)
    table = spark.table(f"tolvane_dev.silver.sales{unique}_orders_baddfdata")
    assert [tuple(r) for r in table.collect()] == [("1", "x", "y", "/Volumes/l/a.csv", "job-2")]


@pytest.mark.parametrize("template", ["../../success/", "..", "a/b", "a\\b", "", "orders/", None])
def test_a_file_template_that_is_no_folder_name_moves_nothing(spark, mover_parts, lake_root,
                                                              unique, template):
    path = f"/Volumes/tolvane_dev/bronze/src_{unique}/landing/in_{unique}.csv"
    local = land_file(lake_root, path)
    mover_parts["fileTemplate"] = template
    mover = Movefiles(**mover_parts)
    error = TypeError if template is None else ValueError
    with pytest.raises(error, match="file template"):
        mover.fn_move_error_files(["9", path], "t", "9")
    assert local.exists() and mover_parts["dbwriter"].alerts == []
    with pytest.raises(error, match="file template"):
        mover.fn_move_baddf_silver(bad_rows(spark, "j", ["x"]), None, template, None)
    assert not lake_file(lake_root, f"/Volumes/tolvane_dev/silver/src_{unique}").exists()
