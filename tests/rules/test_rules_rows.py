"""Rules that judge whole rows: the data-type probe (a csv copy of the batch read
back) and the unique-row rule."""

import datetime
import decimal
from pathlib import Path

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql.types import LongType, StringType, StructField

from rules_support import batch, cache_path, column_rule, failing, printed_lines, set_conf, validator


def probe_folder(lake_root, v) -> Path:
    return Path(lake_root) / v.temp_file_path.strip("/") / v.temp_file_name


@pytest.fixture
def exception_policy(spark):
    restore = set_conf(spark, "spark.sql.legacy.timeParserPolicy", "EXCEPTION")
    yield
    restore()


# --- Datatype --------------------------------------------------------------------------

def test_intact_batch_passes_and_the_probe_is_removed(spark, unique, lake_root, capsys, exception_policy):
    v = validator(spark, unique, [column_rule("a")], [])
    df = spark.createDataFrame(
        [("x", 1, decimal.Decimal("1.50"), datetime.date(2024, 1, 31),
          datetime.datetime(2024, 1, 31, 10, 0), True, 'say "hi", ok', "", None, 1),
         (None, None, None, None, None, None, None, None, None, 2)],
        "s string, i int, d decimal(10,2), dt date, ts timestamp, b boolean, q string, e string, "
        "n string, id long")
    capsys.readouterr()
    assert v.fn_validate_schema_precision_Scale(df, ["ignored"]) == {}
    assert not probe_folder(lake_root, v).exists()
    location = f"{cache_path(unique)}/job-{unique}_7"
    lines = printed_lines(capsys)
    assert lines[0].startswith("data schema-------- StructType([StructField('s', StringType(), True)")
    assert lines[1].endswith("StructField('_corrupt_record', StringType(), True)])")
    assert lines[2:] == [
        f"temp path is {location}",
        "plain data is DataFrame[s: string, i: int, d: decimal(10,2), dt: date, ts: timestamp, b: boolean, "
        "q: string, e: string, n: string, id: bigint, _corrupt_record: string]",
        lines[4], f"file name {location}", "DATA IN DATTPE", "FINAL DATA", "passing rows 2"]
    assert lines[4].startswith("plain schema is StructType([")


def test_row_with_line_break_fails_under_its_own_id(spark, unique, lake_root):
    # Read line by line, a broken row's pieces misread their fields: the second piece
    # of row 1 would carry 5, the id of an innocent row, in its id field, and the
    # second piece of row 9 would parse as a whole row under id 9.
    v = validator(spark, unique, [column_rule("t")], [])
    df = batch(spark, "t string, n int", [("a\nb,c", 5, 1), ("ok", 6, 5), ("8,9\nz,1,11", 8, 7),
                                          ("Di\nx", 2, 9), ("c\rr", 3, 11), ("fine", 1, 13)])
    assert failing(v.fn_validate_schema_precision_Scale(df, [])) == {"datatypefailed": [1, 7, 9, 11]}
    assert not probe_folder(lake_root, v).exists()


@pytest.mark.parametrize("fnt_id, column, fails", [
    ("32", "Sequence within Line", False),  # left out of the copy
    ("32", "sequence within line", True),   # case counts
    (32, "Sequence within Line", True),     # a template id that is not text
    ("7", "Sequence within Line", True),
])
def test_template_32_leaves_out_the_sequence_column(spark, unique, fnt_id, column, fails):
    v = validator(spark, unique, [column_rule("a")], [], fnt_id=fnt_id)
    df = spark.createDataFrame([("x", "line\nbreak", 1), ("y", "fine", 2)], ["a", column, "id"])
    assert v.fn_validate_schema_precision_Scale(df, []) == ({"datatypefailed": [1]} if fails else {})


def test_empty_batch_passes(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [])
    assert v.fn_validate_schema_precision_Scale(batch(spark, "a string", []), []) == {}


def test_probe_is_removed_when_the_rule_fails(spark, unique, lake_root):
    v = validator(spark, unique, [column_rule("a")], [])
    with pytest.raises(AnalysisException, match="`id`"):
        v.fn_validate_schema_precision_Scale(spark.createDataFrame([("x",)], "a string"), [])
    assert not probe_folder(lake_root, v).exists()


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../cache", None])
def test_probe_name_must_be_one_folder(spark, unique, lake_root, name):
    v = validator(spark, unique, [column_rule("a")], [])
    v.temp_file_name = name
    df = batch(spark, "a string", [("x", 1)])
    with pytest.raises(ValueError, match="temp_file_name"):
        v.fn_validate_schema_precision_Scale(df, [])
    with pytest.raises(ValueError, match="temp_file_name"):
        v.fn_write_to_temp_path(df)
    assert not (Path(lake_root) / cache_path(unique).strip("/")).exists()


def test_write_to_temp_path_writes_csv_and_returns_the_read_back_schema(spark, unique, lake_root):
    v = validator(spark, unique, [column_rule("a")], [])
    v.temp_file_path = cache_path(unique) + "/"  # "//" resolves to the same folder
    df = spark.createDataFrame([("x", "f.csv", "run", 3)], "a string, Source_file string, Tracking_Id string, id long")
    schema = v.fn_write_to_temp_path(df)
    assert schema.fields == df.schema.fields + [StructField("_corrupt_record", StringType(), True)]
    assert df.schema.fields[-1] == StructField("id", LongType(), True)  # the rows' own schema is untouched

    folder = probe_folder(lake_root, v)
    parts = sorted(folder.glob("part-*"))
    assert "".join(p.read_text() for p in parts).splitlines()[-1] == "x,f.csv,run,3"
    v.fn_write_to_temp_path(batch(spark, "b string", [("y", 4)]))  # replaces what was there
    lines = "".join(p.read_text() for p in folder.glob("part-*")).splitlines()
    assert [line for line in lines if line != "b,id"] == ["y,4"]


# --- Checkuniquerow --------------------------------------------------------------------

def test_later_copies_of_a_row_fail(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [])
    df = spark.createDataFrame(
        [("x", None, "f1", 1), ("x", None, "f1", 2), ("x", None, "f1", 3),  # three copies, nulls alike
         ("x", None, "f2", 4),                                             # another file: no copy
         ("y", 1, "f1", 5), ("y", 2, "f1", 6)],
        "a string, b int, Source_file string, id long")
    assert failing(v.fn_check_unique_column_values(df, ["anything"])) == {"check_unique_column_values": [2, 3]}


def test_distinct_rows_and_empty_batches_pass(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [])
    assert v.fn_check_unique_column_values(batch(spark, "a string", [("x", 1), ("y", 2)]), []) == {}
    assert v.fn_check_unique_column_values(batch(spark, "a string", []), []) == {}
