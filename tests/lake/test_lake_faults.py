"""The file mover under faults and odd names: a re-run stores each bad row once,
bad-row columns with blanks or commas reach the table, and a file template stays one
folder."""

import pytest

from lake_support import land_file, lake_file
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


def test_a_rerun_replaces_the_bad_rows_an_unfinished_attempt_stored(spark, silver_schema, mover,
                                                                     unique, capsys):
    a, b, c = (f"/Volumes/land_{unique}/{name}.csv" for name in ("a", "b", "it's c"))
    mover.fn_move_baddf_silver(bad_rows(spark, "job-1", [a, b]), None, f"bad_{unique}", None)
    mover.fn_move_baddf_silver(bad_rows(spark, "job-2", [c]), None, f"bad_{unique}", None)
    # job-1 died before it finished; its files are pending again and run once more
    mover.fn_move_baddf_silver(bad_rows(spark, "job-3", [a, b]), None, f"bad_{unique}", None)
    assert stored(spark, unique) == sorted(
        [(a, "v00", "job-3"), (a, "v01", "job-3"), (b, "v10", "job-3"), (b, "v11", "job-3"),
         (c, "v00", "job-2"), (c, "v01", "job-2")])
    assert capsys.readouterr().out.count("\n") == 3  # the date-partition path, once per call


def test_bad_row_columns_with_blanks_or_commas_reach_the_table(spark, silver_schema, mover,
                                                               unique):
    rows = spark.createDataFrame([(1, "x", "y", "/Volumes/l/a.csv")],
                                 "id long, `order id` string, `a,b;c=d` string, Source_file string")
    mover.fn_move_baddf_silver(rows, None, f"odd_{unique}", None)
    table = spark.table(f"tolvane_dev.silver.sales{unique}_orders_baddfdata")
    assert table.columns == ["id", "order id", "a,b;c=d", "Source_file"]
    assert [tuple(r) for r in table.collect()] == [("1", "x", "y", "/Volumes/l/a.csv")]
    # a second run of the same file appends to the table of mapped names
    mover.fn_move_baddf_silver(rows, None, f"odd_{unique}", None)
    assert table.count() == 1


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
