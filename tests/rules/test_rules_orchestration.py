"""The orchestrator: enabled rules in their fixed order, and the split of a batch into
bad rows, good rows and error-reason rows."""

import pytest

from rules_support import RULE_ORDER, batch, column_rule, printed_lines, rule, validator


def intake_batch(spark, rows):
    """Rows as the intake gives them: the file's columns, the lineage columns, the key."""
    return spark.createDataFrame(
        [(*r[:-1], "dbfs-file.csv", "run-1", r[-1]) for r in rows],
        "Name string, Email string, Phone string, Source_file string, Tracking_Id string, id long")


SCHEMA = [column_rule("Name", Is_Nullable="0", Expected_Length="10"),
          column_rule("Email", Expected_Regex="^[^@]+@[^@]+$", Expected_Length="12"),
          column_rule("Phone", Is_Nullable="0", Expected_startrange="100", Expected_endrange="999")]


def tags(bad):
    return {r.id: sorted(r.column_success.strip("[]").split(", ")) for r in bad.collect()}


def test_bad_good_and_error_rows(spark, unique, ansi):
    attributes = [rule("CheckNull", "Name, Email,Phone"), rule("length", "Email"),
                  rule("CheckRegex", "Email"), rule("check_value_range", "Phone"), rule("Datatype", "Name")]
    v = validator(spark, unique, SCHEMA, attributes)
    df = intake_batch(spark, [("Ann", "ann@x.org", "500", 10),
                              ("Bob", "a-very-long-name", None, 11),   # length + pattern on Email, null Phone
                              ("Cy", "cy@x.org", "1000", 12),          # range
                              ("Di\nx", "di@x.org", "200", 13),        # data type
                              ("Ed", "ed@x.org", "300", 14)])
    bad, good, errors = v.fn_getattributesValidation(df)

    assert bad.columns == ["id", "Name", "Email", "Phone", "Source_file", "tracking_id", "column_success"]
    assert good.columns == ["Name", "Email", "Phone", "Source_file", "Tracking_Id", "id", "column_success"]
    assert errors.columns == ["id", "column", "Validationtype"]
    assert dict(bad.dtypes)["id"] == "bigint" and dict(errors.dtypes)["id"] == "string"

    assert tags(bad) == {
        11: ["CheckNull_Phone", "CheckRegex_Email", "check_value_range_Phone", "length_Email"],
        12: ["check_value_range_Phone"],
        13: ["Datatype_datatypefailed"],
    }
    assert {r.tracking_id for r in bad.collect()} == {f"job-{unique}"}
    assert sorted((r.id, r.column, r.Validationtype) for r in errors.collect()) == [
        ("11", "Email", "CheckRegex"), ("11", "Email", "length"), ("11", "Phone", "CheckNull"),
        ("11", "Phone", "check_value_range"),
        ("12", "Phone", "check_value_range"), ("13", "datatypefailed", "Datatype")]
    assert sorted((r.id, r.Tracking_Id, r.column_success) for r in good.collect()) == [
        (10, "run-1", None), (14, "run-1", None)]
    assert good.is_cached
    assert not df.storageLevel.useMemory  # the batch cache is released after the rules ran


def test_column_count_reports_each_listed_column(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [rule("CheckColumnCount", "a,b")])
    df = batch(spark, "a string, b string", [("3", "7", 1), ("3", "8", 2)])
    bad, good, errors = v.fn_getattributesValidation(df)
    assert tags(bad) == {2: ["CheckColumnCount_a", "CheckColumnCount_b"]}
    assert errors.count() == 2 and [r.id for r in good.collect()] == [1]


def test_unique_rule_tags_later_copies(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [rule("Checkuniquerow", "a")])
    bad, good, errors = v.fn_getattributesValidation(batch(spark, "a string", [("x", 1), ("x", 2), ("y", 3)]))
    assert tags(bad) == {2: ["Checkuniquerow_check_unique_column_values"]}
    assert sorted(r.id for r in good.collect()) == [1, 3]


@pytest.mark.parametrize("attributes", [
    [],
    [rule(name, "a", needed=False) for name in RULE_ORDER],
    [rule("checknull", "a"), rule("NotARule", "a")],  # names outside the ten never run
    [rule("CheckNull", "a"), rule("CheckRegex", "a")],  # enabled, nothing fails
])
def test_no_failure_returns_the_batch_itself(spark, unique, attributes):
    v = validator(spark, unique, [column_rule("a", Is_Nullable="0", Expected_Regex=".")], attributes)
    df = batch(spark, "a string", [("x", 1)])
    bad, good, errors = v.fn_getattributesValidation(df)
    assert good is df and not df.is_cached and not df.storageLevel.useMemory
    for empty in (bad, errors):
        assert empty.columns == [] and empty.count() == 0


def test_empty_batch_runs_the_enabled_rules(spark, unique, capsys):
    v = validator(spark, unique, [column_rule("a", Is_Nullable="0")], [rule("CheckNull", "a")])
    bad, good, errors = v.fn_getattributesValidation(batch(spark, "a string", []))
    assert bad.columns == [] and errors.columns == [] and good.count() == 0
    assert "non nullable columns are  ['a']" in printed_lines(capsys)


def recorder(calls, name, result=None):
    def run(data, strings):
        calls.append((name, strings))
        return result if result is not None else {}
    return run


def test_rules_run_in_fixed_order_with_their_column_lists(spark, unique):
    attributes = [rule(name, "Name, Email,Phone") for name in reversed(RULE_ORDER)]
    attributes[0]["Columnnames"] = "Sequence within Line"  # check_value_range
    v = validator(spark, unique, [column_rule("a")], attributes)
    calls = []
    for name in RULE_ORDER:
        v.function_mapper[name] = recorder(calls, name)
    v.fn_getattributesValidation(batch(spark, "a string", [("x", 1)]))
    assert [c[0] for c in calls] == RULE_ORDER
    assert calls[0][1] == ["Name", "Email", "Phone"]
    assert calls[-1][1] == ["Sequence", "within", "Line"]


def test_only_the_first_record_of_a_rule_counts(spark, unique):
    attributes = [rule("CheckRegex", "a", needed=False), rule("CheckRegex", "a"),
                  rule("CheckNull", "a"), rule("CheckNull", "b", needed=False)]
    v = validator(spark, unique, [column_rule("a")], attributes)
    calls = []
    v.function_mapper["CheckRegex"] = recorder(calls, "CheckRegex")
    v.function_mapper["CheckNull"] = recorder(calls, "CheckNull")
    v.fn_getattributesValidation(batch(spark, "a string", [("x", 1)]))
    assert calls == [("CheckNull", ["a"])]


def test_rule_results_must_be_failure_maps(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [rule("length", "a")])
    v.function_mapper["length"] = lambda data, strings: [1, 2]
    with pytest.raises(TypeError, match="rule length returned"):
        v.fn_getattributesValidation(batch(spark, "a string", [("x", 1)]))


def test_enabled_rule_without_column_list_fails(spark, unique):
    v = validator(spark, unique, [column_rule("a")], [rule("length", None)])
    with pytest.raises(ValueError, match="rule length: Columnnames"):
        v.fn_getattributesValidation(batch(spark, "a string", [("x", 1)]))


def test_printed_lines(spark, unique, capsys):
    attributes = [rule("CheckNull", "a"), rule("length", "a", needed=False)]
    v = validator(spark, unique, [column_rule("a", Is_Nullable="0")], attributes)
    capsys.readouterr()
    v.fn_getattributesValidation(batch(spark, "a string", [(None, 7), ("x", 8)]))
    lines = printed_lines(capsys)
    record = ("{'File_Attribute_Name': 'CheckNull', 'Validation_Needed': True, 'Validation_Type': 'column', "
              "'Value_DataType': 'string', 'Columnnames': 'a', 'FK_File_Schema_Attribute_Id': '1', 'group_no': '1'}")
    assert lines[:12] == [
        "insidevalidation 2", "a is CheckNull", f"b1 is {record}", "b1 is <class 'dict'>",
        "validation--- CheckNull", "-" * 30, "non nullable columns are  ['a']",
        "a is length", "b1 is " + record.replace("CheckNull", "length").replace("True", "False"),
        "b1 is <class 'dict'>", "a is Datatype", "a is DateFormatCheck"]
    rest = lines[lines.index("uniqueeeeeeeeeeee"):]
    assert rest[:7] == ["uniqueeeeeeeeeeee", "after lops", "reduced df_series 1", "dict for baddf",
                        "converting tuple to dataframe", "main dataframe", "before baddf"]
    assert rest[-3:] == ["after filtering good_df", "aftering filtering baddf", "baadf with tracking id"]
    assert "root" in rest and " |-- column_success: string (nullable = false)" in rest


@pytest.mark.parametrize("persisted_source, rules, cached_during_rules", [
    (False, ["CheckNull", "length"], True),   # several rules read the batch: cached for them
    (False, ["length"], False),               # one rule: read once anyway
    (True, ["CheckNull", "length"], False),   # computed from the caller's cached rows
])
def test_batch_is_cached_for_the_rules_and_released(spark, unique, persisted_source, rules, cached_during_rules):
    from pyspark.sql import functions as F

    v = validator(spark, unique, [column_rule("a", Is_Nullable="0")], [rule(name, "a") for name in rules])
    seen = []
    v.function_mapper["length"] = lambda data, strings: seen.append(data.storageLevel.useMemory) or {}
    landed = spark.createDataFrame([(None,), ("x",)], "a string")
    if persisted_source:
        landed = landed.persist()
    data = landed.withColumn("id", F.monotonically_increasing_id())  # as the batch run adds the key
    bad, good, errors = v.fn_getattributesValidation(data)
    assert seen == [cached_during_rules]
    assert not data.storageLevel.useMemory  # released afterwards
    assert landed.storageLevel.useMemory == persisted_source  # the caller's cache stays
    if "CheckNull" in rules:
        assert [r.a for r in bad.collect()] == [None] and [r.a for r in good.collect()] == ["x"]
    landed.unpersist()


def test_reasons_after_an_empty_id_list_are_kept(spark, unique, capsys):
    # A rule result holding an empty id list before other entries: every reported id
    # still becomes an error-reason row and tags its row.
    v = validator(spark, unique, [column_rule("a"), column_rule("b")], [rule("length", "a"), rule("CheckRegex", "b")])
    v.function_mapper["length"] = lambda data, strings: {"a": [1], "b": []}
    v.function_mapper["CheckRegex"] = lambda data, strings: {"b": [2, 3]}
    bad, good, errors = v.fn_getattributesValidation(batch(spark, "a string, b string", [("x", "y", i) for i in (1, 2, 3, 4)]))
    assert "reduced df_series 3" in printed_lines(capsys)
    assert sorted((r.id, r.column) for r in errors.collect()) == [("1", "a"), ("2", "b"), ("3", "b")]
    assert sorted(r.id for r in bad.collect()) == [1, 2, 3] and [r.id for r in good.collect()] == [4]


def test_generated_row_key_gives_the_rule_by_rule_split(spark, unique):
    # The batch run's key (monotonically_increasing_id) never repeats: the one pass may
    # rely on that, and must still give what the rules called one by one give.
    from pyspark.sql import functions as F

    attributes = [rule("CheckNull", "Name"), rule("Datatype", "Name"), rule("length", "Email")]
    rows = [("Ann", "ann@x.org"), ("Bo\nb", "b@x.org"), (None, "a-very-long-mail@x.org"), ("Ann", "ann@x.org")]
    outcomes = []
    for per_rule in (False, True):
        v = validator(spark, unique, SCHEMA, attributes)
        if per_rule:
            for name in RULE_ORDER:
                v.function_mapper[name] = (lambda m: lambda data, strings: m(data, strings))(v.function_mapper[name])
        landed = spark.createDataFrame(rows, "Name string, Email string").persist()
        data = landed.withColumn("id", F.monotonically_increasing_id())
        bad, good, errors = v.fn_getattributesValidation(data)
        outcomes.append((sorted(((r.Name, r.column_success) for r in bad.collect()), key=repr),
                         sorted(r.Name for r in good.collect()),
                         sorted((r.column, r.Validationtype) for r in errors.collect())))
        landed.unpersist()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] == [("Bo\nb", "[Datatype_datatypefailed]"), (None, "[CheckNull_Name, length_Email]")]


def test_batch_cache_filled_while_rules_are_planned(spark, unique, tmp_path):
    # A persisted batch not yet in memory is read into its cache in a thread of its own
    # while the rules are planned: nothing of that thread outlives the call, and a
    # read that fails is reported by the rules, as Spark reports it.
    import threading

    from pyspark.sql import functions as F

    source = tmp_path / "landed"
    spark.createDataFrame([(None, 1), ("x", 2), ("a-long-value", 3)], "a string, b int").coalesce(1).write.csv(str(source))
    attributes = [rule("CheckNull", "a"), rule("length", "a")]
    threads = threading.active_count()

    landed = spark.read.schema("a string, b int").csv(str(source)).persist()
    data = landed.withColumn("id", F.monotonically_increasing_id())
    bad, good, errors = validator(spark, unique, [column_rule("a", Is_Nullable="0", Expected_Length="5")],
                                  attributes).fn_getattributesValidation(data)
    assert threading.active_count() == threads
    assert sorted(((r.a, r.column_success) for r in bad.collect()), key=repr) == [
        ("a-long-value", "[length_a]"), (None, "[CheckNull_a]")]
    assert [r.a for r in good.collect()] == ["x"] and errors.count() == 2
    landed.unpersist()

    failing = spark.range(3).select(F.raise_error(F.lit("no rows today")).cast("string").alias("a")).persist()
    data = failing.withColumn("id", F.monotonically_increasing_id())
    with pytest.raises(Exception, match="no rows today"):
        validator(spark, unique, [column_rule("a", Is_Nullable="0")], attributes).fn_getattributesValidation(data)
    assert threading.active_count() == threads
    failing.unpersist()


def test_a_failing_rule_after_the_unique_rule_leaves_nothing_persisted(spark, unique):
    # The later copies are computed in the background; a rule after them that fails
    # ends the validation, and what the engine persisted goes with it.
    import threading

    from pyspark.sql import functions as F

    def broken(data, strings):
        raise ValueError("broken rule")

    v = validator(spark, unique, [column_rule("a", Expected_startrange="1", Expected_endrange="5")],
                  [rule("Checkuniquerow", "a"), rule("check_value_range", "a")])
    v.function_mapper["check_value_range"] = broken
    landed = spark.createDataFrame([("1",), ("1",), ("2",)], "a string").persist()
    data = landed.withColumn("id", F.monotonically_increasing_id())
    landed.count()
    persisted = spark.sparkContext._jsc.getPersistentRDDs().size()
    threads = threading.active_count()
    with pytest.raises(ValueError, match="broken rule"):
        v.fn_getattributesValidation(data)
    assert threading.active_count() == threads
    assert spark.sparkContext._jsc.getPersistentRDDs().size() == persisted
    landed.unpersist()
