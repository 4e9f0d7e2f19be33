"""The unique-row rule compares rows exactly only where their 64-bit hash repeats;
its verdicts must be those of comparing every row with every other."""

import datetime
import decimal

import pytest
from pyspark.sql import Window
from pyspark.sql import functions as F

from rules_support import column_rule, failing, validator


def compared_verdicts(df):
    """Every row compared: within each group of rows equal in every column but `id`
    (nulls alike), the rows after the one with the lowest id."""
    others = [F.col(f"`{c}`") for c in df.columns if c.lower() != "id"]
    copy = F.row_number().over(Window.partitionBy(*others).orderBy("id"))
    ids = sorted(r.id for r in df.withColumn("__copy", copy).where("__copy > 1").select("id").collect())
    return {"check_unique_column_values": ids} if ids else {}


DAY = datetime.date(2024, 1, 1)

CASES = {
    # nulls in different columns give the same hash but are different rows
    "nulls that move": ("a string, b string", [(None, "x"), ("x", None), (None, "x"), (None, None), (None, None)]),
    "signed zeros and NaN": ("f double, g float", [(0.0, 0.0), (-0.0, -0.0), (float("nan"), float("nan")),
                                                   (float("nan"), float("nan")), (1.0, None)]),
    "decimals and numbers": ("d decimal(38,10), n bigint, s smallint",
                             [(decimal.Decimal("1.5"), 2**63 - 1, 1), (decimal.Decimal("1.50"), 2**63 - 1, 1),
                              (decimal.Decimal("-1.5"), -(2**63), -1), (None, None, None), (None, None, None)]),
    "texts": ("t string, u string", [("a", "bc"), ("ab", "c"), ("a", "bc"), ("", None), (None, ""),
                                     ("é", "ü"), ("é", "ü")]),
    "nested values": ("m array<string>, k struct<x: double>", [(["a"], (0.0,)), (["a"], (-0.0,)), (None, None),
                                                                (["a"], (0.0,))]),
    "dates and binary": ("d date, b binary", [(DAY, bytearray(b"\x00")), (DAY, bytearray(b"\x00")),
                                              (DAY, bytearray(b"")), (None, bytearray(b""))]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_same_verdicts_as_comparing_every_row(spark, unique, case):
    ddl, rows = CASES[case]
    df = spark.createDataFrame([(*r, i) for i, r in enumerate(rows, start=1)], ddl + ", id long")
    v = validator(spark, unique, [column_rule("a")], [])
    expected = compared_verdicts(df)
    assert failing(v.fn_check_unique_column_values(df, [])) == expected
    if case in ("nulls that move", "signed zeros and NaN", "texts"):
        assert expected  # the case holds copies


def test_only_the_row_key(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [])
    df = spark.createDataFrame([(3,), (1,), (2,)], "id long")
    assert failing(v.fn_check_unique_column_values(df, [])) == {"check_unique_column_values": [2, 3]}
