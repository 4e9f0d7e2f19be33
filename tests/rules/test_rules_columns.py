"""Rules that judge one column at a time: null, length, date format, pattern, value
length, required values, column sum and value range."""

import pytest
from pyspark.errors import AnalysisException

from rules_support import batch, column_rule, failing, printed_lines, rule, validator


def values(spark, *vals, ddl="v string"):
    """One column `v`, ids 1, 2, 3, ... in order."""
    return batch(spark, ddl, [(v, i) for i, v in enumerate(vals, start=1)])


# --- CheckNull -------------------------------------------------------------------------

def test_null_rule_fails_null_values_only(spark, unique, capsys):
    v = validator(spark, unique, [column_rule("c", Is_Nullable="0")], [])
    df = batch(spark, "c string", [("x", 4), (None, 5), ("", 7), (None, 9)])
    assert failing(v.fn_filternulls(df, ["c"])) == {"c": [5, 9]}
    assert printed_lines(capsys) == ["non nullable columns are  ['c']"]


def test_null_rule_without_non_nullable_columns_reads_no_data(spark, unique, capsys):
    v = validator(spark, unique, [column_rule("c", Is_Nullable="1"), column_rule("d", Is_Nullable=None),
                                  column_rule("e", Is_Nullable="true")], [])
    df = batch(spark, "other string", [("x", 1)])  # lacks c: reading it would fail
    assert v.fn_filternulls(df, ["c", "d", "e"]) == {}
    assert printed_lines(capsys) == ["non nullable columns are  []"]


def test_null_rule_tests_listed_non_nullable_columns_in_rule_order(spark, unique):
    schema = [column_rule("b", Is_Nullable="0"), column_rule("a", Is_Nullable="0"),
              column_rule("n", Is_Nullable="1"), column_rule("x", Is_Nullable="0")]
    v = validator(spark, unique, schema, [])
    df = batch(spark, "a string, b string, n string, x string", [(None, None, None, None, 1), ("a", "b", None, "x", 2)])
    result = v.fn_filternulls(df, ["a", "b", "n", "X"])  # x listed in another case: not tested
    assert list(result) == ["b", "a"] and failing(result) == {"b": [1], "a": [1]}


def test_null_rule_on_absent_column_fails(spark, unique):
    v = validator(spark, unique, [column_rule("c", Is_Nullable="0")], [])
    with pytest.raises(AnalysisException, match="`c`"):
        v.fn_filternulls(batch(spark, "d string", [("x", 1)]), ["c"])


# --- length ----------------------------------------------------------------------------

def test_length_rule_fails_values_longer_than_the_limit(spark, unique):
    v = validator(spark, unique, [column_rule("c", Expected_Length="5")], [rule("length", "c")])
    df = batch(spark, "c string", [("12345", 1), ("123456", 3), ("123", 4), (None, 6)])
    assert v.fn_checklength(df, ["c"]) == {"c": [3]}


def test_length_rule_without_usable_limit_never_fails(spark, unique, ansi):
    schema = [column_rule("a", Expected_Length=None), column_rule("b", Expected_Length="five")]
    v = validator(spark, unique, schema, [rule("length", "a,b,c")])
    df = batch(spark, "a string, b string, c string", [("x" * 50, "y" * 50, "z" * 50, 1)])
    assert v.fn_checklength(df, ["a", "b", "c"]) == {}


def test_length_rule_checks_trimmed_names_once(spark, unique):
    schema = [column_rule("a", Expected_Length="2"), column_rule("b", Expected_Length="2")]
    attributes = [rule("length", "a, b ,a"), rule("length", "b", needed=False)]
    v = validator(spark, unique, schema, attributes)
    df = batch(spark, "a string, b string", [("abc", "abc", 1), ("ab", "ab", 2)])
    assert v.fn_checklength(df, ["a", "b"]) == {"a": [1], "b": [1]}


def test_length_rule_with_nothing_to_check_reads_no_data(spark, unique):
    v = validator(spark, unique, [column_rule("a", Expected_Length="2")], [rule("length", "a")])
    df = batch(spark, "other string", [("x", 1)])
    assert v.fn_checklength(df, []) == {}
    assert v.fn_checklength(df, ["b"]) == {}


def test_length_rule_on_absent_column_fails(spark, unique):
    v = validator(spark, unique, [column_rule("a", Expected_Length="2")], [rule("length", "a")])
    with pytest.raises(AnalysisException, match="`a`"):
        v.fn_checklength(batch(spark, "other string", [("x", 1)]), ["a"])


# --- DateFormatCheck -------------------------------------------------------------------

def test_date_rule_with_pattern(spark, unique, ansi, exception_policy, capsys):
    v = validator(spark, unique, [column_rule("v", Expected_DatetimeFormat="yyyy-MM-dd")],
                  [rule("DateFormatCheck", "v")])
    df = values(spark, "2024-01-31", "31/01/2024", "", None, "2024-13-45", "2024-1-5", "2024-02-29")
    assert failing(v.fn_check_date_time_format(df, ["v"])) == {"v": [2, 3, 4, 5, 6]}
    assert printed_lines(capsys) == ["cond is Column<'isNull(try_to_timestamp(v, 'yyyy-MM-dd'))'>"]
    # the session keeps the batch run's policy
    assert spark.conf.get("spark.sql.legacy.timeParserPolicy") == "EXCEPTION"


def test_date_rule_without_pattern_uses_the_default_conversion(spark, unique, ansi):
    schema = [column_rule("v", Expected_DatetimeFormat="dd/MM/yyyy"), column_rule("v")]  # the last row wins
    v = validator(spark, unique, schema, [rule("DateFormatCheck", "v")])
    df = values(spark, "2024-01-31 10:00:00", "31/01/2024", "2024-01-31")
    assert v.fn_check_date_time_format(df, ["v"]) == {"v": [2]}


@pytest.mark.parametrize("zone, pattern", [
    (None, "yyyy-MM-dd'T'HH:mm:ss.SSS"),
    ("UTC", "yyyy-MM-dd'T'HH:mm:ss.SSSX"),
    ("Europe/Oslo", "yyyy-MM-dd'T'HH:mm:ss.SSSX"),
])
def test_date_rule_patterns_for_what_pandas_iso_json_writes(spark, unique, zone, pattern):
    # The guide's patterns for `to_json(..., date_format="iso")`: every value that pandas
    # writes passes them, none passes yyyy-MM-dd.
    import json

    import pandas as pd
    stamps = pd.Series([pd.Timestamp("1953-01-20"), pd.Timestamp("2024-02-29 23:59:58.5")])
    if zone:
        stamps = stamps.dt.tz_localize(zone)
    written = [r["v"] for r in json.loads(pd.DataFrame({"v": stamps}).to_json(orient="records",
                                                                               date_format="iso"))]
    df = values(spark, *written, "1953-01-20")
    for fmt, failing_ids in ((pattern, [3]), ("yyyy-MM-dd", [1, 2])):
        v = validator(spark, unique, [column_rule("v", Expected_DatetimeFormat=fmt)], [rule("DateFormatCheck", "v")])
        assert failing(v.fn_check_date_time_format(df, ["v"])) == {"v": failing_ids}, (fmt, written)


def test_date_rule_finds_data_column_in_other_case(spark, unique):
    v = validator(spark, unique, [column_rule("Amount", Expected_DatetimeFormat="yyyy")],
                  [rule("DateFormatCheck", "Amount")])
    df = batch(spark, "amount string", [("2024", 1), ("x", 2)])
    assert v.fn_check_date_time_format(df, ["Amount"]) == {"Amount": [2]}


# --- CheckRegex ------------------------------------------------------------------------

@pytest.mark.parametrize("pattern, failing_ids", [
    ("^[A-Z]{2}$", [2, 3, 4]),  # AB passes; ABC, ab and null fail
    ("[A-Z]{2}", [3, 4]),       # found anywhere: ABC passes
    (None, [1, 2, 3, 4]),       # no expression: every row fails
])
def test_pattern_rule(spark, unique, pattern, failing_ids):
    v = validator(spark, unique, [column_rule("v", Expected_Regex=pattern)], [rule("CheckRegex", "v")])
    df = values(spark, "AB", "ABC", "ab", None)
    assert failing(v.fn_checkregex(df, ["v"])) == {"v": failing_ids}


def test_pattern_rule_prints_its_lines_also_without_columns(spark, unique, capsys):
    v = validator(spark, unique, [column_rule("c", Expected_Regex=".")], [rule("CheckRegex", "c, d")])
    df = batch(spark, "c string, d string", [("x", "y", 1)])
    assert v.fn_checkregex(df, ["c", "d"]) == {"d": [1]}
    assert v.fn_checkregex(df, []) == {}
    empty_table = ["++", "||", "++", "++", ""]
    assert printed_lines(capsys) == (empty_table + ["regex-columns c", "regex-columns d", "regex_completed"]
                                     + empty_table + ["regex_completed"])


# --- check_value_length ----------------------------------------------------------------

@pytest.mark.parametrize("maximum, vals, failing_ids", [
    ("5", ["ab", "abc", "abcde", "abcdef", None], [1, 4]),
    (None, ["ab", "abcdefghij"], [1]),
    ("3", ["abc", "abcd", None, "ab"], [2, 4]),
    ("2", ["ab", "abc", None], [1, 2]),
    ("many", ["ab", "abcdefghij"], [1]),  # no number: only the minimum holds
])
def test_value_length_rule(spark, unique, ansi, maximum, vals, failing_ids):
    v = validator(spark, unique, [column_rule("v", Expected_Length=maximum)], [rule("check_value_length", "v")])
    assert failing(v.fn_check_column_value_length(values(spark, *vals), ["v"])) == (
        {"v": failing_ids} if failing_ids else {})


def test_value_length_rule_measures_numbers_as_text(spark, unique):
    v = validator(spark, unique, [column_rule("n", Expected_Length="4")], [rule("check_value_length", "n")])
    df = batch(spark, "n int", [(12345, 1), (1234, 2)])
    assert v.fn_check_column_value_length(df, ["n"]) == {"n": [1]}


# --- Check_required_values -------------------------------------------------------------

@pytest.mark.parametrize("start, end, vals, failing_ids", [
    ("AB", "YZ", ["ABxYZ", "ABYZ", "abxyz", "xABYZ", None], [3, 4, 5]),
    ("AB", "BC", ["ABC"], []),
    ("", "Z", ["Z", "xxZ", "Zx", None], [3, 4]),
    ("A", None, ["A", "AB"], [1, 2]),  # a required end that is not configured cannot be met
])
def test_required_value_rule(spark, unique, start, end, vals, failing_ids):
    schema = [column_rule("v", Expected_startvalue=start, Expected_endvalue=end)]
    v = validator(spark, unique, schema, [rule("Check_required_values", "v")])
    result = v.fn_check_column_values(values(spark, *vals), ["v"])
    assert failing(result) == ({"v": failing_ids} if failing_ids else {})


def test_required_value_rule_prints_each_listed_column(spark, unique, capsys):
    schema = [column_rule("v", Expected_startvalue="A", Expected_endvalue="")]
    attributes = [rule("Check_required_values", "v,v"), rule("Check_required_values", "v")]
    v = validator(spark, unique, schema, attributes)
    assert v.fn_check_column_values(values(spark, "B"), ["v"]) == {"v": [1]}
    assert v.fn_check_column_values(values(spark, "B"), []) == {}
    assert printed_lines(capsys) == ["check_required_values-columns v"] * 3 + [
        "check_required_values-completed", "check_required_values-completed"]


# --- CheckColumnCount ------------------------------------------------------------------

def test_column_sum_rule_reports_each_listed_column(spark, unique, ansi):
    v = validator(spark, unique, [column_rule("a")], [rule("CheckColumnCount", "a, b")])
    df = batch(spark, "a string, b string", [("3", "7", 1), ("3", "8", 2), (None, "10", 3), ("x", "1", 4)])
    assert v.fn_checkcolumnsum(df, ["a", "b"]) == {"a": [2], "b": [2]}


@pytest.mark.parametrize("columns, row, fails", [
    ("n", (10, 1), False),
    ("n", (9, 1), True),
    ("n,n", (5, 1), False),  # added twice
])
def test_column_sum_rule_on_numbers(spark, unique, columns, row, fails):
    v = validator(spark, unique, [column_rule("n")], [rule("CheckColumnCount", columns)])
    result = v.fn_checkcolumnsum(batch(spark, "n int", [row]), ["n"])
    assert result == ({"n": [1]} if fails else {})


def test_column_sum_rule_without_summed_columns_passes(spark, unique):
    v = validator(spark, unique, [column_rule("n")], [rule("CheckColumnCount", "n")])
    assert v.fn_checkcolumnsum(batch(spark, "n int", [(3, 1)]), []) == {}


def test_column_sum_overflow_fails_its_row_without_ending_the_run(spark, unique, ansi):
    v = validator(spark, unique, [column_rule("a")], [rule("CheckColumnCount", "a,b")])
    df = batch(spark, "a long, b long", [(2**63 - 1, 5, 1), (4, 5, 2), (5, 5, 3), (2**63 - 1, None, 4)])
    assert failing(v.fn_checkcolumnsum(df, ["a", "b"])) == {"a": [1, 2], "b": [1, 2]}


# --- check_value_range -----------------------------------------------------------------

@pytest.mark.parametrize("ddl, lower, upper, vals, failing_ids", [
    ("v int", "1", "10", [1, 10, 0, 11, None], [3, 4, 5]),
    ("v string", "1", "5", ["3", "10", "6", "abc", " 4 ", None], [2, 3, 4, 6]),  # numbers as numbers
    ("v string", "b", "d", ["c", "e", "10"], [2, 3]),                            # text in text order
    ("v double", "0.5", "1.5", [1.0, 2.0], [2]),
    ("v int", "1", None, [1, 5], [1, 2]),                                        # missing bound
    ("v int", "1", "ten", [1, 5], [1, 2]),                                       # bound of no number
    ("v date", "2024-01-01", "2024-12-31", ["2024-05-01", "2025-01-01"], [2]),
])
def test_range_rule(spark, unique, ansi, ddl, lower, upper, vals, failing_ids):
    import datetime
    if ddl == "v date":
        vals = [datetime.date.fromisoformat(x) for x in vals]
    schema = [column_rule("v", Expected_startrange=lower, Expected_endrange=upper)]
    v = validator(spark, unique, schema, [rule("check_value_range", "v")])
    result = v.fn_checkcolumn_value_range(values(spark, *vals, ddl=ddl), ["v"])
    assert failing(result) == ({"v": failing_ids} if failing_ids else {})


def test_range_rule_reads_long_texts_once(spark, unique):
    # Texts of a million characters: numbers compare as numbers, other text in text order.
    million = 1_000_000
    schema = [column_rule("v", Expected_startrange="1", Expected_endrange="5")]
    v = validator(spark, unique, schema, [rule("check_value_range", "v")])
    vals = ["1" * million + "x", "9" * million + "x", " " * million + "4", "0" * million + "7"]
    result = v.fn_checkcolumn_value_range(values(spark, *vals), ["v"])
    assert failing(result) == {"v": [2, 4]}


def test_range_rule_prints_columns_and_bounds(spark, unique, capsys):
    schema = [column_rule("a", Expected_startrange="1", Expected_endrange="9"), column_rule("b")]
    v = validator(spark, unique, schema, [rule("check_value_range", "a, x")])
    assert v.fn_checkcolumn_value_range(batch(spark, "a int", [(5, 1)]), ["a"]) == {}
    assert printed_lines(capsys) == [
        "+-------+", "|Columns|", "+-------+", "|      a|", "+-------+", "",
        "start_range--- {'a': '1', 'b': None}", "end_range--- {'a': '9', 'b': None}"]


@pytest.mark.parametrize("listed, asked", [
    ([" a , a,,b ", "x,\ta\n"], ["a", "b"]),   # blanks and controls trimmed, repeats kept, rows in order
    (["a", ""], []),                           # nothing asked: an empty table
    (["a", None], ["a", 7]),                   # no column text; only texts are asked for
])
def test_range_rule_table_is_what_spark_lists(spark, unique, capsys, listed, asked):
    from pyspark.sql import functions as F

    schema = [column_rule("a", Expected_startrange="1", Expected_endrange="9"), column_rule("b")]
    v = validator(spark, unique, schema, [rule("check_value_range", c) for c in listed])
    v.fn_checkcolumn_value_range(batch(spark, "a int, b int", [(5, 5, 1)]), asked)
    shown = printed_lines(capsys)
    # The table as Spark itself lists the rule's columns from the attribute rows.
    wanted = [c for c in asked if isinstance(c, str)]
    name = F.regexp_replace("Columns", r"^[\x00-\x20]+|[\x00-\x20]+$", "")
    expected = (v.att_df.where(F.col("File_Attribute_Name") == "check_value_range")
                .select(F.explode(F.split("Columnnames", "[,]")).alias("Columns"))
                .select(name.alias("Columns"))
                .where((F.col("Columns") != "") & F.col("Columns").isin(wanted)))
    assert shown[:-2] == expected._jdf.showString(20, 20, False).split("\n")

def test_unlisted_or_absent_columns(spark, unique):
    schema = [column_rule("a", Expected_startrange="1", Expected_endrange="9")]
    v = validator(spark, unique, schema, [rule("check_value_range", "a,b")])
    df = batch(spark, "a int", [(50, 1)])
    assert v.fn_checkcolumn_value_range(df, ["b2"]) == {}  # a is listed but not asked for
    with pytest.raises(AnalysisException, match="`b`"):
        v.fn_checkcolumn_value_range(df, ["a", "b"])


def test_column_rules_without_a_name_are_ignored(spark, unique):
    schema = [column_rule(None, Expected_Length="1", Is_Nullable="0"), column_rule("a", Expected_Length="2")]
    v = validator(spark, unique, schema, [rule("length", "a")])
    assert v.fn_checklength(batch(spark, "a string", [("abc", 1), ("ab", 2)]), ["a"]) == {"a": [1]}
