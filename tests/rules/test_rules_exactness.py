"""Rule-engine behaviour on odd but valid data: exact range comparison, column names
with dots, blanks or backticks, date patterns on number columns, and probe folders
that a dead run left behind."""

from decimal import Decimal

import pytest

from rules_support import batch, cache_path, column_rule, failing, rule, validator


def ranged(spark, unique, ddl, vals, start, end):
    v = validator(spark, unique,
                  [column_rule("v", Expected_startrange=start, Expected_endrange=end)],
                  [rule("check_value_range", "v")])
    data = batch(spark, ddl, [(x, i) for i, x in enumerate(vals, start=1)])
    return failing(v.fn_checkcolumn_value_range(data, ["v"]))


# --- exact range comparison ---------------------------------------------------------

@pytest.mark.parametrize("ddl, vals, start, end, fails", [
    # decimals compare as decimals
    ("v decimal(38,18)", [Decimal("0.100000000000000001"), Decimal("0.1"), Decimal("0"),
                          Decimal("-0.000000000000000001")], "0", "0.1", [1, 4]),
    ("v decimal(38,0)", [Decimal("99999999999999999999999999999999999999"),
                         Decimal("2000000000000000000")], "0", "1999999999999999999", [1, 2]),
    # long integers compare as integers, also against a bound with a fraction
    ("v long", [9007199254740993, 9007199254740992], "0", "9007199254740992.5", [1]),
    ("v long", [9223372036854775807, -9223372036854775808], "-9223372036854775808",
     "9223372036854775806", [1]),
    # numbers held as text compare as numbers, exactly
    ("v string", ["2000000000000000000", "1999999999999999999", "0.100000000000000001",
                  "1e18", "abc"], "0", "1999999999999999999", [1, 5]),
    ("v string", ["0.100000000000000001", "0.1", " 0.05 "], "0", "0.1", [1]),
    # doubles stay doubles: 0.1 is within 0 to 0.1
    ("v double", [0.1, 0.10000000000000002], "0", "0.1", [2]),
])
def test_range_rule_compares_exactly(spark, unique, ansi, ddl, vals, start, end, fails):
    expected = {"v": fails} if fails else {}
    assert ranged(spark, unique, ddl, vals, start, end) == expected


# --- quoted identifiers --------------------------------------------------------------

ODD_NAMES = ["amount.usd", "a`b", "x.y`z"]


def quoted(name):
    return "`" + name.replace("`", "``") + "`"


@pytest.mark.parametrize("name", ODD_NAMES)
def test_every_column_rule_checks_a_column_with_an_odd_name(spark, unique, name):
    schema = [column_rule(name, Is_Nullable="0", Expected_Length="5",
                          Expected_DatetimeFormat="yyyy-MM-dd", Expected_Regex="^2",
                          Expected_startvalue="2", Expected_endvalue="1",
                          Expected_startrange="2000-01-01", Expected_endrange="2024-12-31")]
    attributes = [rule(r, name) for r in ("length", "DateFormatCheck", "CheckRegex",
                                           "check_value_length", "Check_required_values",
                                           "CheckColumnCount", "check_value_range")]
    v = validator(spark, unique, schema, attributes)
    data = spark.createDataFrame([("2024-01-01", 1), ("20240101x", 2), (None, 3)],
                                 f"{quoted(name)} string, id long")
    strings = [name]
    assert failing(v.fn_filternulls(data, strings)) == {name: [3]}
    assert failing(v.fn_checklength(data, strings)) == {name: [1, 2]}
    assert failing(v.fn_check_date_time_format(data, strings)) == {name: [2, 3]}
    assert failing(v.fn_checkregex(data, strings)) == {name: [3]}
    assert failing(v.fn_check_column_value_length(data, strings)) == {name: [1, 2]}
    assert failing(v.fn_check_column_values(data, strings)) == {name: [2, 3]}
    # text that is no number leaves the sum without a value: every row passes
    assert failing(v.fn_checkcolumnsum(data, strings)) == {}
    assert failing(v.fn_checkcolumn_value_range(data, strings)) == {name: [2, 3]}


def test_validation_of_a_dotted_column_is_no_crash(spark, unique):
    name = "amount.usd"
    v = validator(spark, unique,
                  [column_rule(name, Expected_startrange="0", Expected_endrange="10")],
                  [rule("check_value_range", name)])
    data = spark.createDataFrame([(5, 1), (50, 2)], f"`{name}` long, id long")
    bad, good, errors = v.fn_getattributesValidation(data)
    assert sorted(r["id"] for r in bad.collect()) == [2]
    assert sorted(r["id"] for r in good.collect()) == [1]
    assert [(r["column"], r["Validationtype"]) for r in errors.collect()] == [
        (name, "check_value_range")]


# --- date patterns on number columns ---------------------------------------------------

@pytest.mark.parametrize("ddl", ["v long", "v int", "v decimal(8,0)"])
def test_date_rule_with_pattern_reads_numbers_as_text(spark, unique, ansi, exception_policy, ddl):
    v = validator(spark, unique, [column_rule("v", Expected_DatetimeFormat="yyyyMMdd")],
                  [rule("DateFormatCheck", "v")])
    number = Decimal if "decimal" in ddl else int
    data = batch(spark, ddl, [(number(20240131), 1), (number(20241332), 2), (None, 3),
                              (number(2024013), 4)])
    assert failing(v.fn_check_date_time_format(data, ["v"])) == {"v": [2, 3, 4]}


def test_date_rule_keeps_dates_and_timestamps_as_they_are(spark, unique):
    import datetime

    v = validator(spark, unique, [column_rule("d", Expected_DatetimeFormat="yyyy-MM-dd")],
                  [rule("DateFormatCheck", "d")])
    data = batch(spark, "d date", [(datetime.date(2024, 1, 31), 1), (None, 2)])
    assert failing(v.fn_check_date_time_format(data, ["d"])) == {"d": [2]}


# --- probe folders of dead runs ----------------------------------------------------------

def lake_dir(lake_root, path):
    return lake_root / path.lstrip("/")


def plant_probe(lake_root, unique, name, application, template):
    """A probe folder with an unmasked copy, as a run that died left it, and the owner
    record that the run wrote before its probe."""
    import json

    cache = lake_dir(lake_root, cache_path(unique))
    folder = cache / name
    folder.mkdir(parents=True)
    (folder / "part-00000.csv").write_text("secret,id\nunmasked,1\n")
    (cache / f"_velmora_probe_owner.{name}").write_text(
        json.dumps({"application": application, "template": template}))
    return folder


def test_data_type_rule_removes_probe_folders_of_dead_runs_of_its_template(
        spark, lake_root, unique):
    dead = plant_probe(lake_root, unique, "deadjob_7", "app-gone-1", "7")
    other_template = plant_probe(lake_root, unique, "deadjob_8", "app-gone-1", "8")
    unmarked = lake_dir(lake_root, cache_path(unique)) / "olderjob_7"
    unmarked.mkdir()
    v = validator(spark, unique, [column_rule("c")], [rule("Datatype", "c")])
    data = batch(spark, "c string", [("x", 1)])
    assert v.fn_validate_schema_precision_Scale(data, ["c"]) == {}
    cache = lake_dir(lake_root, cache_path(unique))
    assert not dead.exists() and not (cache / "_velmora_probe_owner.deadjob_7").exists()
    # another template's probe, and a folder without an owner record, are not touched
    assert other_template.exists() and unmarked.exists()
    # the rule's own probe and its owner record are gone after the rule
    assert not (cache / f"job-{unique}_7").exists()
    assert not (cache / f"_velmora_probe_owner.job-{unique}_7").exists()


def test_data_type_rule_keeps_probe_folders_of_live_runs_of_this_application(
        spark, lake_root, unique):
    live = plant_probe(lake_root, unique, "livejob_7", spark.sparkContext.applicationId, "7")
    from velmora import rulegate

    rulegate._live_probes.add(str(live.parent).replace(str(lake_root), "", 1) + "/livejob_7")
    try:
        v = validator(spark, unique, [column_rule("c")], [rule("Datatype", "c")])
        v.fn_validate_schema_precision_Scale(batch(spark, "c string", [("x", 1)]), ["c"])
        assert live.exists()
    finally:
        rulegate._live_probes.discard(str(live.parent).replace(str(lake_root), "", 1) + "/livejob_7")
