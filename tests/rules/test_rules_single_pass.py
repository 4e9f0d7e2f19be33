"""The orchestrator gives the same split whichever way it reaches the rules.

Each case runs `fn_getattributesValidation` twice, on fresh validators of the same
configuration and fresh batches of the same rows: once with the default
`function_mapper` (the validator's own rule methods, which the orchestrator may judge
together), and once with every rule method behind a plain wrapper, which makes the
orchestrator call each rule on its own. Bad rows, good rows, error-reason rows,
printed lines and failures must be the same."""

import datetime
import decimal
from collections import Counter

import pytest

from rules_support import RULE_ORDER, column_rule, printed_lines, rule, set_conf, validator

LINEAGE = "Source_file string, Tracking_Id string"

# --- the batch where each of the ten rules fails on some rows ----------------------------

ALL_SCHEMA = [
    column_rule("Name", Is_Nullable="0"),
    column_rule("Email", Expected_Regex="^[^@]+@[^@]+$", Expected_Length="12"),
    column_rule("Phone", Is_Nullable="0", Expected_startrange="100", Expected_endrange="999"),
    column_rule("Code", Expected_Length="5", Expected_startvalue="C", Expected_endvalue="9"),
    column_rule("Dt", Expected_DatetimeFormat="yyyy-MM-dd"),
    column_rule("A"), column_rule("B"), column_rule("Note"),
]
ALL_RULES = [
    rule("check_value_range", "Phone"), rule("CheckColumnCount", "A, B"),
    rule("Check_required_values", "Code"), rule("Checkuniquerow", "Name"),
    rule("check_value_length", "Code"), rule("CheckRegex", "Email"),
    rule("DateFormatCheck", "Dt"), rule("Datatype", "Name"), rule("length", "Email"),
    rule("CheckNull", "Name, Email,Phone"),
]
ALL_DDL = ("Name string, Email string, Phone string, Code string, Dt string, A string, B string, "
           "Note string, " + LINEAGE + ", id long")
GOOD = ("Ann", "ann@x.org", "500", "C1239", "2024-01-31", "3", "7", "ok", "f.csv", "run-1")


def row(row_id, **changes):
    names = ["Name", "Email", "Phone", "Code", "Dt", "A", "B", "Note", "Source_file", "Tracking_Id"]
    values = dict(zip(names, GOOD))
    values.update(changes)
    return (*[values[n] for n in names], row_id)


ALL_ROWS = [
    row(1),
    row(2, Name=None),                                    # CheckNull
    row(3, Email="averyverylongname"),                    # length, CheckRegex
    row(4, Phone="1000"),                                 # check_value_range
    row(5, Phone=None),                                   # CheckNull, check_value_range
    row(6, Note="Di\nx"),                                 # Datatype
    row(7, Dt="31/01/2024"),                              # DateFormatCheck
    row(8, Email="nomail"),                               # CheckRegex
    row(9, Code="ab"),                                    # check_value_length, Check_required_values
    row(10, Code="X1239"),                                # Check_required_values
    row(11, A="3", B="8"),                                # CheckColumnCount
    row(12),                                              # Checkuniquerow (a copy of row 1)
    row(13, Name=None, Phone="5", Dt="x", Note="a\rb", A=None, Code="C12345679"),  # many at once
    row(14, Name="Bo", Email="bo@y.org", Phone="999", Code="C99", Dt="2024-02-29", A="5", B="5", Note=""),
]


# --- the cases -------------------------------------------------------------------------

def case(name, schema, attributes, ddl, rows, fnt_id="7", custom=None, conf=None,
         nothing_fails=False, raises=False):
    return pytest.param(dict(schema=schema, attributes=attributes, ddl=ddl, rows=rows, fnt_id=fnt_id,
                             custom=custom or {}, conf=conf or {}, nothing_fails=nothing_fails,
                             raises=raises), id=name)


CASES = [
    case("all-ten", ALL_SCHEMA, ALL_RULES, ALL_DDL, ALL_ROWS),
    case("all-ten-non-ansi", ALL_SCHEMA, ALL_RULES, ALL_DDL, ALL_ROWS,
         conf={"spark.sql.ansi.enabled": "false"}),
    # Rows sharing an id: 5 once failing and once passing; 7 with and without a line
    # break (the data-type rule); 9 twice failing under different rules.
    case("duplicate-ids",
         [column_rule("a", Is_Nullable="0", Expected_Length="3"), column_rule("t")],
         [rule("CheckNull", "a"), rule("length", "a"), rule("Datatype", "a")],
         "a string, t string, id long",
         [("x", "ok", 5), (None, "ok", 5), ("y", "line\nbreak", 7), ("y", "fine", 7),
          ("long", "ok", 9), (None, "ok", 9), ("z", "bad\nrow", 11), ("w", "ok", 12)]),
    # A row without id that fails: its error-reason row has a null id.
    case("null-id",
         [column_rule("a", Is_Nullable="0"), column_rule("t")],
         [rule("CheckNull", "a"), rule("Datatype", "a"), rule("CheckRegex", "t")],
         "a string, t string, id long",
         [(None, "x", None), ("a", "x", None), (None, "x", 2), ("b", "x", 3), ("c", "y\nz", 4)]),
    # Copies of a row (later copies fail), one copy also failing another rule.
    case("unique-copies",
         [column_rule("a", Expected_Length="2"), column_rule("b")],
         [rule("Checkuniquerow", "a"), rule("length", "a")],
         "a string, b int, " + LINEAGE + ", id long",
         [("x", None, "f1", "r", 3), ("x", None, "f1", "r", 1), ("x", None, "f1", "r", 2),
          ("xyz", 1, "f1", "r", 4), ("xyz", 1, "f1", "r", 5), ("x", None, "f2", "r", 6)]),
    case("empty-batch", ALL_SCHEMA, ALL_RULES, ALL_DDL, [], nothing_fails=True),
    case("nothing-fails", ALL_SCHEMA, ALL_RULES, ALL_DDL, [ALL_ROWS[0], ALL_ROWS[-1]], nothing_fails=True),
    # Replaced rules beside the validator's own: their results count as they are,
    # also an empty id list and ids that are no row of the batch or are texts.
    case("custom-mix",
         [column_rule("a", Is_Nullable="0", Expected_Regex="^[a-z]$"), column_rule("b", Expected_Length="2")],
         [rule("CheckNull", "a"), rule("length", "b"), rule("CheckRegex", "a"), rule("check_value_length", "b"),
          rule("Check_required_values", "a")],
         "a string, b string, id long",
         [("x", "ab", 1), (None, "ab", 2), ("xy", "ab", 3), ("y", "a", 4), ("z", "abc", 5)],
         custom={"length": {"a": [1, 2], "b": [99]}, "check_value_length": {"b": ["4"]},
                 "Check_required_values": {"a": []}}),
    # An empty id list before other failures: the later rule's row 4 still counts.
    case("custom-empty-list-between",
         [column_rule("a", Is_Nullable="0")],
         [rule("CheckNull", "a"), rule("length", "a"), rule("check_value_length", "a"),
          rule("Check_required_values", "a")],
         "a string, id long", [("x", 1), (None, 2), ("y", 4)],
         custom={"length": {"a": [1]}, "check_value_length": {"a": []}, "Check_required_values": {"b": ["4"]}}),
    # Only an empty id list reported: no row fails, yet the result is not the batch.
    case("custom-empty-list",
         [column_rule("a", Is_Nullable="0")], [rule("CheckNull", "a"), rule("length", "a")],
         "a string, id long", [("x", 1), ("y", 2)], custom={"length": {"a": []}}),
    # Template "32": the data-type rule leaves out the sequence column.
    case("template-32-sequence",
         [column_rule("a", Expected_startrange="1", Expected_endrange="5")],
         [rule("Datatype", "a"), rule("check_value_range", "Sequence within Line")],
         "a string, `Sequence within Line` string, id long",
         [("1", "line\nbreak", 1), ("x\ny", "fine", 2), ("3", "fine", 3)], fnt_id="32"),
    # Column names that a csv header cannot carry as they are: the data-type rule
    # judges a written copy of the batch.
    case("datatype-written-copy",
         [column_rule('a"b', Is_Nullable="0"), column_rule("n")],
         [rule("CheckNull", 'a"b'), rule("Datatype", "n")],
         '`a"b` string, n decimal(5,2), t string, id long',
         [("x", decimal.Decimal("1.50"), "ok", 1), (None, None, "two\nlines", 2),
          ("y", decimal.Decimal("-9.99"), "\\", 3), ("z", None, 'say "hi", ok', 4)]),
    # Texts the csv writer quotes, escapes or trims, beside plain ones and whole numbers.
    case("datatype-text-values",
         [column_rule("t", Is_Nullable="0"), column_rule("n")],
         [rule("Datatype", "t"), rule("CheckNull", "t")],
         "t string, n int, id long",
         [(t, i, i) for i, t in enumerate(
             ["plain", "", None, 'say "hi", ok', "a,b", "ends\\", "#hash", "line\nbreak", "cr\rx",
              "\u0000nul", "\x01ctl", "del\x7f", "sep\u2028x", " lead", "trail ", "unicode é 漢字"])]
         + [("no id", 99, None)]),
    case("date-exception-policy",
         [column_rule("d", Expected_DatetimeFormat="yyyy-MM-dd"), column_rule("e"), column_rule("t")],
         [rule("DateFormatCheck", "d, e"), rule("Datatype", "d")],
         "d string, e string, t timestamp, id long",
         [("2024-01-31", "2024-01-31 10:00:00", datetime.datetime(2024, 1, 1, 1, 2, 3), 1),
          ("31/01/2024", "x", datetime.datetime(1000, 1, 1), 2),
          ("2024-13-45", None, None, 3), ("2024-1-5", "2024-02-30", datetime.datetime(2024, 2, 29), 4)],
         conf={"spark.sql.legacy.timeParserPolicy": "EXCEPTION"}),
    case("column-count-two-columns",
         [column_rule("a"), column_rule("b")], [rule("CheckColumnCount", "a, b")],
         "a string, b string, id long",
         [("3", "7", 1), ("3", "8", 2), (None, "10", 3), ("x", "1", 4), ("2.5", "7.5", 5)]),
    case("required-values-listed-twice",
         [column_rule("v", Expected_startvalue="A", Expected_endvalue="Z")],
         [rule("Check_required_values", "v,v"), rule("CheckNull", "v")],
         "v string, id long", [("AxZ", 1), ("B", 2), (None, 3), ("AZ", 4)]),
    # A pattern that is no regular expression ends the run in the pattern rule; the
    # later rules never run (nor print).
    case("invalid-regex",
         [column_rule("a", Is_Nullable="0", Expected_Regex="(", Expected_startvalue="x", Expected_endvalue="")],
         [rule("CheckNull", "a"), rule("CheckRegex", "a"), rule("Check_required_values", "a"),
          rule("check_value_range", "a")],
         "a string, id long", [("x", 1), (None, 2)], raises=True),
]


# --- running and comparing -------------------------------------------------------------

def run(spark, unique, capsys, spec, per_rule, reported=None):
    """One validation on a fresh validator and batch: (batch, result or exception, lines).
    Called rule by rule, each rule's result is appended to `reported` as (rule, result)."""
    v = validator(spark, unique, spec["schema"], spec["attributes"], spec["fnt_id"])
    for name, failures in spec["custom"].items():
        v.function_mapper[name] = (lambda fixed: lambda data, strings: {k: list(ids) for k, ids in fixed.items()})(
            failures)
    if per_rule:
        # Every rule behind a plain wrapper (disabled rules too: they are never called).
        def wrapped(name, method):
            def call(data, strings):
                result = method(data, strings)
                reported.append((name, result))
                return result
            return call
        for name in RULE_ORDER:
            v.function_mapper[name] = wrapped(name, v.function_mapper[name])
    data = spark.createDataFrame(spec["rows"], spec["ddl"])
    capsys.readouterr()
    try:
        outcome = v.fn_getattributesValidation(data)
    except Exception as e:  # noqa: BLE001  (both ways must fail alike)
        outcome = e
    return data, outcome, printed_lines(capsys)


def tags_sorted(value):
    return None if value is None else tuple(sorted(value.strip("[]").split(", ")))


def rows_of(df, normalise=None):
    """The rows as a multiset of value tuples (`normalise` maps column -> function)."""
    normalise = normalise or {}
    return Counter(tuple(normalise.get(c, lambda x: x)(r[i]) for i, c in enumerate(df.columns))
                   for r in df.collect())


def shape(df):
    return df.columns, df.dtypes


def summary(data, outcome):
    """Everything the comparison looks at, as plain values."""
    bad, good, errors = outcome
    return dict(
        bad_shape=shape(bad), bad=rows_of(bad, {"column_success": tags_sorted}),
        good_shape=shape(good), good=rows_of(good), good_cached=good.is_cached, good_is_data=good is data,
        error_shape=shape(errors),
        errors=Counter((r["id"], r["column"], r["Validationtype"]) for r in errors.collect()) if errors.columns
        else Counter(),
        error_count=errors.count(), bad_count=bad.count(),
        batch_cached_after=data.storageLevel.useMemory)


def assert_split_follows_the_reports(spec, reported, got):
    """Rule by rule, the split follows from what the rules reported: one error-reason
    row per reported id (as text), and the rows whose id was reported are the bad
    rows, all others (also rows without id) the good rows."""
    reasons = Counter((None if i is None else str(i), key, name)
                      for name, result in reported for key, ids in result.items() for i in ids)
    assert got["errors"] == reasons
    failed = {i for i, _, _ in reasons}
    ids = [r[-1] for r in spec["rows"]]
    assert Counter(r[0] for r in got["bad"].elements()) == Counter(
        i for i in ids if i is not None and str(i) in failed)
    good_id = got["good_shape"][0].index("id")
    assert Counter(r[good_id] for r in got["good"].elements()) == Counter(
        i for i in ids if i is None or str(i) not in failed)


@pytest.mark.parametrize("spec", CASES)
def test_single_pass_matches_rule_by_rule(spark, unique, capsys, spec):
    restore = [set_conf(spark, key, value) for key, value in spec["conf"].items()]
    try:
        single = run(spark, unique, capsys, spec, per_rule=False)
        reported = []
        by_rule = run(spark, unique, capsys, spec, per_rule=True, reported=reported)
    finally:
        for undo in reversed(restore):
            undo()

    # Printed lines hold no generated names (DataFrame and Column texts show column
    # names, types and literals only), so they compare whole.
    assert single[2] == by_rule[2]
    assert by_rule[2][0] == f"insidevalidation {len(spec['rows'])}"

    if spec["raises"]:
        assert isinstance(by_rule[1], Exception), by_rule[1]
        assert type(single[1]) is type(by_rule[1]), (single[1], by_rule[1])
        assert "regex_completed" not in by_rule[2] and "uniqueeeeeeeeeeee" not in by_rule[2]
        return
    for data, outcome, _ in (single, by_rule):
        assert not isinstance(outcome, Exception), outcome

    try:
        got, expected = summary(single[0], single[1]), summary(by_rule[0], by_rule[1])
        assert got == expected
        assert expected["good_is_data"] == spec["nothing_fails"]
        if spec["nothing_fails"]:
            assert expected["bad_shape"] == ([], []) and expected["error_shape"] == ([], [])
            assert expected["bad_count"] == expected["error_count"] == 0
            assert not expected["good_cached"]
        else:
            assert expected["good_cached"] and expected["good_shape"][0][-1] == "column_success"
        assert_split_follows_the_reports(spec, reported, expected)
    finally:
        for _, outcome, _ in (single, by_rule):
            outcome[1].unpersist()


# --- the row counts the results carry --------------------------------------------------

KEYED_DDL = ALL_DDL.removesuffix(", id long")


def remembered(frame):
    """The row count the rule engine left on a result, or None (the frame's own
    attributes: the batch run takes such a count instead of counting the frame)."""
    return vars(frame).get("_velmora_rows")


@pytest.mark.parametrize("held, rows, custom, remembers_split", [
    pytest.param(True, ALL_ROWS, {}, True, id="held-batch-rows-fail"),
    pytest.param(True, [row(1), row(14, Name="Bo")], {}, True, id="held-batch-nothing-fails"),
    # A rule of the caller's own reports an id the batch does not hold, and no id.
    pytest.param(True, ALL_ROWS, {"CheckNull": {"Name": [10 ** 15, None]}}, False, id="foreign-ids"),
    pytest.param(False, ALL_ROWS, {}, False, id="batch-not-held"),
])
def test_counts_carried_by_the_results_are_sparks_counts(spark, unique, held, rows, custom, remembers_split):
    """The batch as the batch run hands it over (held rows, keyed by
    monotonically_increasing_id): the results carry their counts, and each is the count
    Spark gives; where the counts do not follow from the rules' own counts, the split's
    rows carry none and are counted."""
    from pyspark.sql import functions as F

    landed = spark.createDataFrame([r[:-1] for r in rows], KEYED_DDL).repartition(3)
    if held:
        landed = landed.persist()
    data = landed.withColumn("id", F.monotonically_increasing_id())
    v = validator(spark, unique, ALL_SCHEMA, ALL_RULES)
    for name, failures in custom.items():
        v.function_mapper[name] = (lambda fixed: lambda d, strings: {k: list(i) for k, i in fixed.items()})(
            failures)
    bad, good, errors = v.fn_getattributesValidation(data)
    try:
        for frame in (bad, good, errors):
            if remembered(frame) is not None:
                assert remembered(frame) == frame.count()
        assert remembered(errors) is not None  # the reasons' own count
        assert (remembered(bad) is not None) == remembers_split == (remembered(good) is not None)
        if good is not data:
            assert good.count() + bad.count() == len(rows)
    finally:
        good.unpersist()
        landed.unpersist()
