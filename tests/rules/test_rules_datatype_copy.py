"""The data-type rule judges each row by its own csv text, parsed back by Spark's csv
reader; its verdicts must be exactly those of a csv copy of the batch written to a
folder and read back record by record. Each case runs through both."""

import datetime
import decimal

import pytest
from pyspark.sql import functions as F

from rules_support import column_rule, failing, set_conf, validator


def copy_verdicts(spark, v, df):
    """The folder round trip: the batch written by fn_write_to_temp_path, read back
    record by record in permissive mode; a row fails unless a whole record (parsed,
    and no text of it holding a line break) carries its id."""
    schema = v.fn_write_to_temp_path(df)
    location = f"{v.temp_file_path}/{v.temp_file_name}"
    restore = [set_conf(spark, "spark.sql.csv.parser.columnPruning.enabled", "false")]
    if (spark.conf.get("spark.sql.legacy.timeParserPolicy", None) or "").upper() == "EXCEPTION":
        restore.append(set_conf(spark, "spark.sql.legacy.timeParserPolicy", "CORRECTED"))
    try:
        back = (spark.read.schema(schema).option("mode", "PERMISSIVE").option("header", True)
                .option("multiLine", True).csv(location))
        whole = F.col("_corrupt_record").isNull()
        for field in schema.fields:
            if field.name != "_corrupt_record" and field.dataType.typeName() in ("string", "varchar", "char"):
                whole = whole & ~F.coalesce(F.col(f"`{field.name}`").rlike("[\\r\\n]"), F.lit(False))
        intact = back.where(whole).select("id")
        ids = [r.id for r in df.select("id").join(intact, "id", "left_anti").collect()]
    finally:
        for undo in restore:
            undo()
    return {"datatypefailed": sorted(ids, key=lambda i: (i is None, i))} if ids else {}


TEXTS = ["plain", "", None, "  both sides  ", "tab\there", 'say "hi", ok', '"', '""', "a,b", ",", "\\",
         "ends\\", '\\"', 'x,y\\', '"quoted"', "line\nbreak", "cr\rreturn", "crlf\r\nx", "\n", "trail\n",
         "unicode é ü 漢字 🙂", "\u0000nul", "#hash", "NaN", "null", "\ufeffbom", "a\\,b", "'single'",
         "\x01ctl", "mid\x1fctl", "del\x7f", "sep\u2028x", "nel\u0085x", " lead", "trail ", "\tlead", "\u0000"]


def test_text_values(spark, unique):
    v = validator(spark, unique, [column_rule("t")], [])
    rows = [(t, i, i) for i, t in enumerate(TEXTS)] + [("plain", -1, None)]  # a row without an id fails
    df = spark.createDataFrame(rows, "t string, n int, id long")
    expected = copy_verdicts(spark, v, df)
    assert expected  # the table holds breaking values
    got = v.fn_validate_schema_precision_Scale(df, [])
    assert {k: sorted(ids, key=lambda i: (i is None, i)) for k, ids in got.items()} == expected


def test_number_values(spark, unique):
    v = validator(spark, unique, [column_rule("d")], [])
    D = decimal.Decimal
    rows = [
        (D("999.99"), D("9" * 38), 2**63 - 1, -(2**31), 1.5, float("nan"), 1),
        (D("-999.99"), D("-" + "9" * 38), -(2**63), 2**31 - 1, float("inf"), float("-inf"), 2),
        (D("0.00"), D("0"), 0, 0, -0.0, 1e-320, 3),
        (None, None, None, None, None, None, 4),
        (D("0.01"), D("1"), -1, -1, 1.7976931348623157e308, 0.1, 5),
    ]
    df = spark.createDataFrame(rows, "d decimal(5,2), w decimal(38,0), l long, i int, f double, g float, id long")
    expected = copy_verdicts(spark, v, df)
    assert failing(v.fn_validate_schema_precision_Scale(df, [])) == expected


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin"])
def test_date_and_time_values(spark, unique, zone):
    v = validator(spark, unique, [column_rule("d")], [])
    rows = [
        (datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 23, 59, 59, 999999), True, 1),
        (datetime.date(1, 1, 1), datetime.datetime(1, 1, 1, 0, 0), False, 2),
        (datetime.date(9999, 12, 31), datetime.datetime(9999, 12, 31, 23, 59, 59), None, 3),
        (datetime.date(1582, 10, 4), datetime.datetime(1582, 10, 15, 12, 0), True, 4),
        (None, None, None, 5),
        (datetime.date(1970, 1, 1), datetime.datetime(2024, 3, 31, 2, 30), True, 6),
    ]
    restore = set_conf(spark, "spark.sql.session.timeZone", zone)
    try:
        df = spark.createDataFrame(rows, "d date, ts timestamp, b boolean, id long")
        df = df.withColumn("ntz", F.col("ts").cast("timestamp_ntz"))
        expected = copy_verdicts(spark, v, df)
        assert failing(v.fn_validate_schema_precision_Scale(df, [])) == expected
    finally:
        restore()


def test_ids_that_repeat_change_or_are_missing(spark, unique):
    # a row passes when any whole record carries its id: the copy is matched by id
    v = validator(spark, unique, [column_rule("t")], [])
    rows = [("fine", "1", 1), ("broken\n", "1", 2), ("broken\n", " 3", 3), ("fine", " 4", 4),
            ("fine", None, 5), ("broken\n", None, 6), ("fine", "7 ", 7)]
    df = spark.createDataFrame(rows, "t string, id string, n long")
    expected = copy_verdicts(spark, v, df)
    assert expected == {"datatypefailed": [" 3", " 4", "7 ", None, None]}  # the writer trims blanks
    got = v.fn_validate_schema_precision_Scale(df, [])
    assert {k: sorted(ids, key=lambda i: (i is None, i)) for k, ids in got.items()} == expected


def test_under_the_exception_parser_policy(spark, unique):
    v = validator(spark, unique, [column_rule("t")], [])
    restore = set_conf(spark, "spark.sql.legacy.timeParserPolicy", "EXCEPTION")
    try:
        df = spark.createDataFrame([(datetime.datetime(2024, 1, 1, 1, 2, 3), "a\nb", 1),
                                    (datetime.datetime(1000, 1, 1), "ok", 2)], "ts timestamp, t string, id long")
        expected = copy_verdicts(spark, v, df)
        assert failing(v.fn_validate_schema_precision_Scale(df, [])) == expected == {"datatypefailed": [1]}
    finally:
        restore()


def test_types_the_copy_cannot_hold_fail_as_the_copy_fails(spark, unique):
    v = validator(spark, unique, [column_rule("t")], [])
    df = spark.createDataFrame([(["a"], 1)], "t array<string>, id long")
    with pytest.raises(Exception) as by_copy:
        v.fn_write_to_temp_path(df)
    with pytest.raises(type(by_copy.value)):
        v.fn_validate_schema_precision_Scale(df, [])


def outcome(run):
    try:
        return ("result", failing(run()))
    except Exception as e:  # noqa: BLE001  (both sides must fail alike)
        return ("failure", type(e))


@pytest.mark.parametrize("ddl", ["T string, t string, id long", "_corrupt_record string, id long"])
def test_names_the_read_back_cannot_tell_apart(spark, unique, ddl):
    v = validator(spark, unique, [column_rule("t")], [])
    df = spark.createDataFrame([tuple(["x"] * (ddl.count(",")) + [1]), tuple(["a\nb"] * (ddl.count(",")) + [2])], ddl)
    assert outcome(lambda: v.fn_validate_schema_precision_Scale(df, [])) == outcome(
        lambda: copy_verdicts(spark, v, df))
