"""Movefiles: set-up, file moves on the real dbfs file system of the test's lake root,
the bad-row Delta table, the rejected-file move with its alert, and the consolidation
of per-check error frames."""

import ast
import sys

import IPython
import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F

from lake_support import RecordingRunLog, column_rule, fix_clock, lake_file, land_file
from session_support import AUTO_MERGE, kept_settings
from velmora.relocator import Movefiles, lambda_func


# ------------------------------------------------------------------ set-up

def test_constructor_keeps_the_run_objects_under_their_names(mover, mover_parts, unique, spark):
    p = mover_parts
    assert mover.dbcon is p["dbasecon"] and mover.dbasecon is p["uf"] and mover.dbw is p["dbwriter"]
    assert mover.config is p["config"] and mover.path is p["path"]
    assert mover.schema is p["config"]["schema"]
    assert (mover.SourceSystem, mover.source_dl_layer, mover.dest_dl_layer, mover.FNT_ID,
            mover.FileTemplate) == ("sap", "Bronze", "Silver", "32", f"orders_{unique}")
    assert (mover.dbname, mover.tablename, mover.DBFS_PREFIX) == \
        ("tolvane_dev.silver", f"sales{unique}_orders", "dbfs:")
    assert mover.spark is spark and mover.sc is spark.sparkContext
    assert mover.columns == ["order_id", "amount"]
    assert mover.schema_df.count() == 2
    assert p["dbasecon"].calls == []


def test_expected_columns_keep_rule_order_and_exact_operation(spark, mover_parts):
    rules = [column_rule("a"), column_rule("x", "row"), column_rule("b", None),
             column_rule("c", "Column"), column_rule("d"), column_rule("a")]
    mover_parts["config"]["schema"] = rules
    mover = Movefiles(**mover_parts)
    assert mover.columns == ["a", "d", "a"]
    assert lambda_func(mover.schema_df) == ["a", "d", "a"]
    assert dict(mover.schema_df.dtypes)["Expected_Precision"] == "bigint"
    assert dict(mover.schema_df.dtypes)["Expected_Regex"] == "string"


def test_constructor_by_name_and_argument_count(mover_parts):
    assert Movefiles(**mover_parts).tablename.endswith("_orders")
    with pytest.raises(TypeError):
        Movefiles(*list(mover_parts.values())[:10])


@pytest.mark.parametrize("change, error, match", [
    (lambda c: c.pop("deltalake_configs"), KeyError, "deltalake_configs"),
    (lambda c: c["deltalake_configs"].pop("TabelName"), KeyError, "TabelName"),
    (lambda c: c.pop("schema"), KeyError, "schema"),
    (lambda c: c["deltalake_configs"].update(DbName=None), TypeError, "DbName must be text"),
    (lambda c: c["deltalake_configs"].update(TabelName=5), TypeError, "TabelName must be text"),
    (lambda c: c.update(schema=[]), AnalysisException, "operation"),
])
def test_bad_configuration_fails_the_construction(mover_parts, change, error, match):
    change(mover_parts["config"])
    with pytest.raises(error, match=match):
        Movefiles(**mover_parts)


def test_handle_of_the_platform_else_of_the_notebook(mover, monkeypatch):
    from pyspark.dbutils import DBUtils

    assert isinstance(mover.get_dbutils(), DBUtils)
    notebook_handle = object()

    class Shell:
        user_ns = {"dbutils": notebook_handle}

    monkeypatch.setattr(IPython, "get_ipython", lambda: Shell())
    monkeypatch.setitem(sys.modules, "pyspark.dbutils", None)
    assert mover.get_dbutils() is notebook_handle


# ------------------------------------------------------------------ fn_move_file


FORMS = {
    "volume": lambda p: p,
    "mount": lambda p: "/dbfs" + p,
    "dbfs": lambda p: "dbfs:" + p,
}


@pytest.mark.parametrize("src_form", FORMS)
@pytest.mark.parametrize("dest_form", FORMS)
def test_every_path_form_moves_inside_the_lake(mover, lake_root, unique, capsys, src_form,
                                               dest_form):
    src_path = f"/Volumes/tolvane_dev/bronze/land_{unique}/a.csv"
    dest_path = f"/Volumes/tolvane_dev/bronze/err_{unique}/2024/a.csv"
    src_file = land_file(lake_root, src_path, "x\n1\n")
    src, dest = FORMS[src_form](src_path), FORMS[dest_form](dest_path)

    assert mover.fn_move_file(src, dest) == (src, dest)
    assert not src_file.exists()
    assert lake_file(lake_root, dest_path).read_text() == "x\n1\n"
    assert capsys.readouterr().out == f"src and dest are {src} {dest}\n"


def test_only_the_leading_mount_is_rewritten(mover, lake_root, unique):
    src = land_file(lake_root, f"/m_{unique}/dbfs/a.csv")
    mover.fn_move_file(f"/dbfs/m_{unique}/dbfs/a.csv", f"/dbfs/m_{unique}/dbfs/b.csv")
    assert not src.exists() and lake_file(lake_root, f"/m_{unique}/dbfs/b.csv").exists()


def test_a_missing_source_fails_after_the_line(mover, unique, capsys):
    with pytest.raises(FileNotFoundError):
        mover.fn_move_file(f"/Volumes/nowhere_{unique}/a.csv", f"/Volumes/err_{unique}/a.csv")
    assert capsys.readouterr().out.startswith("src and dest are /Volumes/nowhere_")


# ------------------------------------------------------------------ fn_move_error_files

@pytest.fixture
def landed(lake_root, unique):
    path = f"/Volumes/tolvane_dev/bronze/src_{unique}/landing/in_{unique}.csv"
    return path, land_file(lake_root, path)


def test_rejected_file_moves_to_the_hour_folder_with_record_and_alert(mover, mover_parts, landed,
                                                                      lake_root, unique,
                                                                      monkeypatch, capsys):
    path, local = landed
    fix_clock(monkeypatch, 2024, 5, 7, 13, 5)
    record = mover.fn_move_error_files(["17", path], "t1|t2", "17")

    dest = (f"/Volumes/tolvane_dev/bronze/src_{unique}/error/orders_{unique}"
            f"/2024/05/07/13/in_{unique}.csv")
    assert record == {"filename": f"in_{unique}.csv", "destpath": dest,
                      "ref_tracking_id": "t1|t2", "file_id": "17"}
    assert list(record) == ["filename", "destpath", "ref_tracking_id", "file_id"]
    assert not local.exists() and lake_file(lake_root, dest).exists()
    assert mover_parts["dbwriter"].alerts == [
        ("32", "DQF_FAILURE_RECORDS", "The tracking id is t1|t2", "t1|t2", "17")]
    pieces = ["", "Volumes", "tolvane_dev", "bronze", f"src_{unique}", "landing", f"in_{unique}.csv"]
    assert capsys.readouterr().out.splitlines() == [
        f"x is {pieces}",
        f"src and dest path are ['17', '{path}'] {dest}",
        f"src and dest are {path} {dest}",
        "File moved to error path",
        "Error alerts updated successfully",
    ]


def test_same_name_in_two_hours_lands_in_two_folders(mover, lake_root, unique, monkeypatch):
    path = f"/Volumes/tolvane_dev/bronze/src_{unique}/landing/same.csv"
    destinations = []
    for hour in (13, 13, 14):
        land_file(lake_root, path)
        fix_clock(monkeypatch, 2024, 5, 7, hour, 59)
        destinations.append(mover.fn_move_error_files([1, path], "t", 1)["destpath"])
        lake_file(lake_root, destinations[-1]).unlink()
    assert destinations[0] == destinations[1] != destinations[2]
    assert destinations[2].endswith("/2024/05/07/14/same.csv")
    assert not destinations[2].startswith("dbfs:")


def test_a_failing_alert_moves_the_file_back(mover_parts, landed, lake_root, unique, capsys):
    path, local = landed
    mover_parts["dbwriter"] = RecordingRunLog(fail=RuntimeError("alert refused"))
    mover = Movefiles(**mover_parts)
    with pytest.raises(RuntimeError, match="alert refused"):
        mover.fn_move_error_files(["9", path], "t", "9")
    # the pending file's stored path points at the file again; the error area is empty
    assert local.exists()
    error_area = lake_file(lake_root, f"/Volumes/tolvane_dev/bronze/src_{unique}/error")
    assert not any(p.is_file() for p in error_area.rglob("*"))
    out = capsys.readouterr().out
    assert "Error alerts updated successfully" not in out
    assert out.splitlines()[-1].startswith("src and dest are /Volumes/tolvane_dev/bronze/"
                                           f"src_{unique}/error/")


def test_a_file_that_cannot_go_back_says_where_it_stays(mover_parts, landed, lake_root, unique):
    path, local = landed

    class AlertThatTakesTheLandingArea(RecordingRunLog):
        def fn_add_alerts(self, *args):
            local.write_text("a new file landed meanwhile")  # the way back is taken
            super().fn_add_alerts(*args)

    mover_parts["dbwriter"] = AlertThatTakesTheLandingArea(fail=RuntimeError("alert refused"))
    with pytest.raises(RuntimeError, match="alert refused") as err:
        Movefiles(**mover_parts).fn_move_error_files(["9", path], "t", "9")
    (note,) = err.value.__notes__
    assert note.startswith("the file could not be moved back and stays at /Volumes/tolvane_dev/"
                           f"bronze/src_{unique}/error/")


def test_a_missing_file_raises_no_alert(mover, mover_parts, unique):
    with pytest.raises(FileNotFoundError):
        mover.fn_move_error_files(["9", f"/Volumes/nowhere_{unique}/x.csv"], "t", "9")
    assert mover_parts["dbwriter"].alerts == []


def test_non_text_tracking_id_fails_before_the_move(mover, mover_parts, landed):
    path, local = landed
    with pytest.raises(TypeError, match="ref_tracking_id must be text"):
        mover.fn_move_error_files(["9", path], 42, "9")
    assert local.exists() and mover_parts["dbwriter"].alerts == []


def test_without_a_bronze_error_path_nothing_moves(mover_parts, landed, capsys):
    path, local = landed
    del mover_parts["path"]["Bronze-Error"]
    with pytest.raises(KeyError, match="Bronze-Error"):
        Movefiles(**mover_parts).fn_move_error_files(["9", path], "t", "9")
    assert local.exists()
    assert capsys.readouterr().out.startswith("x is ")


# ------------------------------------------------------------------ fn_move_baddf_silver

def bad_rows(spark, tracking):
    return spark.createDataFrame(
        [(0, "A-1", None, "CheckNull_amount", tracking),
         (2**33, None, 7, "length_order_id", tracking)],
        "id long, order_id string, amount int, column_success string, tracking_id string")


def test_bad_rows_are_appended_as_text_and_grow_the_table(spark, silver_schema, mover, lake_root,
                                                          unique, monkeypatch, capsys):
    fix_clock(monkeypatch, 2024, 5, 7, 13, 5)
    table = f"tolvane_dev.silver.sales{unique}_orders_baddfdata"
    elsewhere = {"Silver-Error": f"/Volumes/elsewhere_{unique}/"}

    for run in ("job-1", "job-2"):
        # the path and uf arguments are not read; the FileTemplate argument is
        assert mover.fn_move_baddf_silver(bad_rows(spark, run), elsewhere, f"bad_{unique}",
                                          object()) is None
        assert capsys.readouterr().out == "/2024/05/07/13/\n"

    stored = spark.table(table)
    assert stored.dtypes == [(c, "string") for c in
                             ["id", "order_id", "amount", "column_success", "tracking_id"]]
    assert sorted(tuple(r) for r in stored.collect()) == sorted(
        [("0", "A-1", None, "CheckNull_amount", run) for run in ("job-1", "job-2")]
        + [("8589934592", None, "7", "length_order_id", run) for run in ("job-1", "job-2")])

    location = f"/Volumes/tolvane_dev/silver/src_{unique}/error/bad_{unique}"
    detail = spark.sql(f"DESCRIBE DETAIL {table}").collect()[0]
    assert detail["location"] == "dbfs:" + location
    assert lake_file(lake_root, location + "/_delta_log").is_dir()
    assert not lake_file(lake_root, f"/Volumes/elsewhere_{unique}").exists()

    # a frame with a column the table lacks adds it to the table, as text, whatever the
    # session's schema auto-merge setting (earlier rows hold null there)
    wider = bad_rows(spark, "job-3").withColumn("extra", F.lit(1))
    with kept_settings(spark, [AUTO_MERGE]):
        spark.conf.set(AUTO_MERGE, "false")
        mover.fn_move_baddf_silver(wider, None, f"bad_{unique}", None)
    assert capsys.readouterr().out == "/2024/05/07/13/\n"
    assert spark.table(table).count() == 6
    assert dict(spark.table(table).dtypes)["extra"] == "string"
    assert spark.table(table).where("extra is not null").count() == 2


def test_names_are_taken_whole(spark, silver_schema, mover, mover_parts, unique):
    # a column name with a dot is one column, not a field of another
    rows = spark.createDataFrame([(1, "x")], "id long, `a.b` string")
    mover.fn_move_baddf_silver(rows, None, f"odd_{unique}", None)
    stored = spark.table(f"tolvane_dev.silver.sales{unique}_orders_baddfdata")
    assert stored.columns == ["id", "a.b"] and [tuple(r) for r in stored.collect()] == [("1", "x")]
    # a table name from the configuration stays one name: never another schema's table
    mover_parts["config"]["deltalake_configs"]["TabelName"] = "x.y"
    with pytest.raises(AnalysisException):
        Movefiles(**mover_parts).fn_move_baddf_silver(rows, None, f"odd2_{unique}", None)


def test_without_a_silver_error_path_nothing_is_printed(spark, mover_parts, capsys):
    del mover_parts["path"]["Silver-Error"]
    with pytest.raises(KeyError, match="Silver-Error"):
        Movefiles(**mover_parts).fn_move_baddf_silver(bad_rows(spark, "j"), None, "t", None)
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------ fn_consolidateErrors

LINEAGE = "Source_file string, Tracking_Id string"


def test_frames_with_different_flags_are_merged(spark, mover, capsys):
    nulls = spark.createDataFrame(
        [("A-1", "5", "f1.csv", "job", False, "junk")],
        f"order_id string, amount string, {LINEAGE}, CheckNull_success boolean, junk string")
    lengths = spark.createDataFrame(
        [("A-1", "5", "f1.csv", "job", False, False), ("A-2", "6", "f2.csv", "job", False, True)],
        f"order_id string, amount string, {LINEAGE}, length_success boolean, "
        "Column_success boolean")

    merged = mover.fn_consolidateErrors({"CheckNull": nulls, "length": lengths})
    assert merged.columns == ["CheckNull_success", "Column_success", "Source_file", "Tracking_Id",
                              "amount", "length_success", "order_id"]
    assert sorted(tuple(r) for r in merged.collect()) == sorted([
        (False, True, "f1.csv", "job", "5", True, "A-1"),   # failed CheckNull
        (True, False, "f1.csv", "job", "5", False, "A-1"),  # the same row, failed length
        (True, True, "f2.csv", "job", "6", False, "A-2"),
    ])

    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "keys are dict_keys(['CheckNull', 'length'])"
    assert lines[1] == "key is CheckNull" and lines[4] == "key is length"
    assert ast.literal_eval(lines[2].removeprefix("missed is ")) == {"length_success",
                                                                     "Column_success"}
    assert ast.literal_eval(lines[5].removeprefix("missed is ")) == {"CheckNull_success"}
    assert lines[3] == ("after adding ['order_id', 'amount', 'Source_file', 'Tracking_Id', "
                        "'CheckNull_success', 'junk', 'length_success', 'Column_success']")
    assert len(lines) == 7 and lines[6].startswith("after adding ")


def test_one_frame_is_completed_and_reduced(spark, mover, capsys):
    frame = spark.createDataFrame([("A-1", "5", "f.csv", "job", "x")],
                                  f"order_id string, amount string, {LINEAGE}, junk string")
    merged = mover.fn_consolidateErrors({"CheckRegex": frame})
    assert [tuple(r) for r in merged.collect()] == [(True, True, "f.csv", "job", "5", "A-1")]
    assert merged.columns == ["CheckRegex_success", "Column_success", "Source_file",
                              "Tracking_Id", "amount", "order_id"]
    assert "missed is set()" not in capsys.readouterr().out


def test_consolidation_failures(spark, mover):
    with pytest.raises(ValueError, match="no frame"):
        mover.fn_consolidateErrors({})
    no_lineage = spark.createDataFrame([("A-1", "5")], "order_id string, amount string")
    with pytest.raises(AnalysisException, match="Source_file"):
        mover.fn_consolidateErrors({"CheckNull": no_lineage})
