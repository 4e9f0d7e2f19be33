"""jsonreader: the rule-driven JSON reader and its capture-file branch."""

import json

import pytest
from pyspark.errors import AnalysisException

from intake_support import capture_text, envelope, rows_of
from standins import records
from velmora.docfeed import jsonreader


def rule_table(spark, rules):
    """schema_df as the intake builds it: the records as one JSON text, read by Spark."""
    return spark.read.json(spark.createDataFrame([(json.dumps(rules),)], "value string"))


def rule(name, operation, query):
    return records.column_rule(name, operation, Query=query)


ORDERS = ('[{"id": 1, "customer": {"name": "Ann"}, "items": [{"sku": "a", "qty": 2},'
          ' {"sku": "b", "qty": 1}], "tags": ["x", "y", "z"]},\n'
          ' {"id": 2, "customer": {"name": "Bob"}, "items": [], "tags": ["w"]}]')


def test_constructor_takes_the_running_session(spark):
    r = jsonreader(schema_df="rules", IOTFlag="False")
    assert (r.schema_df, r.IOTFlag) == ("rules", "False")
    assert r.spark is spark
    with pytest.raises(TypeError):
        jsonreader("rules")


def test_rules_explode_and_select_by_query(spark, landing, capsys):
    path = landing.land("orders.json", ORDERS)
    rules = rule_table(spark, [
        rule("items", "explode", "items"),
        rule("tags", "explode", "tags"),
        rule("order_id", "column", "id"),
        rule("customer", "column", "customer.name"),
        rule("qty10", "derived", "items.qty * 10"),
        rule("tag", "column", "tags"),
        rule("ignored", None, "id"),
    ])
    df = jsonreader(rules, "False").fn_readjson(path)

    assert df.columns == ["order_id", "customer", "qty10", "tag"]
    # Two explodes multiply: 2 items x 3 tags for order 1; order 2 has no items.
    assert rows_of(df) == sorted([(1, "Ann", q, t) for q in (20, 10) for t in "xyz"], key=repr)
    out = capsys.readouterr().out
    assert "list of cols to explode is" in out
    assert "isnide explode col is (0, Row(Query='items'))" in out


def test_rules_read_local_mount_paths_by_their_lake_path(spark, landing):
    path = landing.land("o.json", '{"id": 5}')
    rules = rule_table(spark, [rule("id", "column", "id")])
    assert rows_of(jsonreader(rules, "False").fn_readjson("/dbfs" + path)) == [(5,)]


def test_a_selection_rule_without_query_is_named(spark, landing):
    path = landing.land("o.json", '{"id": 5}')
    rules = rule_table(spark, [rule("id", "column", None)])
    with pytest.raises(ValueError, match="column rule for 'id' has no Query"):
        jsonreader(rules, "False").fn_readjson(path)


@pytest.mark.parametrize("flag", ["true", "TRUE", "False", True, None, ""])
def test_only_the_text_True_takes_the_capture_branch(spark, landing, flag):
    path = landing.land("plain.json", '{"id": 7}')
    rules = rule_table(spark, [rule("id", "column", "id")])
    assert rows_of(jsonreader(rules, flag).fn_readjson(path)) == [(7,)]


def test_capture_branch_selects_the_first_bodys_fields(spark, landing, capsys):
    path = landing.land("cap.json", capture_text({"temp": 21.5, "hum": 40, "site": "a"},
                                                 {"temp": 22.0, "site": "b", "extra": 1}))
    rules = rule_table(spark, [rule("id", "column", "id")])
    df = jsonreader(rules, "True").fn_readjson("/dbfs" + path)
    assert df.columns == ["temp", "hum", "site"]
    assert rows_of(df) == [(21.5, 40, "a"), (22.0, None, "b")]
    assert f"file path is {path}" in capsys.readouterr().out


def test_capture_branch_takes_another_payload_column(spark, landing):
    path = landing.land("cap.json", capture_text({"temp": 1}))
    r = jsonreader(None, "True")
    with pytest.raises(AnalysisException):
        r.fn_iot_json(filepath=path, string="Payload")


@pytest.mark.parametrize("body", [
    {"ok": True}, {"gone": None}, {"nested": {"a": 1}},
])
def test_capture_payload_that_is_no_plain_mapping_fails(spark, landing, body):
    path = landing.land("cap.json", capture_text(body))
    with pytest.raises(ValueError, match="no plain mapping literal"):
        jsonreader(None, "True").fn_iot_json(path, "Body")


def test_capture_keys_come_from_the_first_envelope_only(spark, landing):
    text = ('{"EnqueuedTimeUtc":"a","Body":{"t":1}}\r\n'
            '{"EnqueuedTimeUtc":"b","Body":{"t":2}}')
    path = landing.land("cap.json", text)
    assert rows_of(jsonreader(None, "True").fn_iot_json(path, "Body")) == [(1,), (2,)]


def test_capture_payload_that_looks_like_code_is_only_text(spark, landing):
    # A value that would run if the payload text were evaluated is a plain text here.
    path = landing.land("cap.json", envelope("a", {"t": "__import__('os').getcwd()"}))
    assert rows_of(jsonreader(None, "True").fn_iot_json(path, "Body")) == [
        ("__import__('os').getcwd()",)]


def test_capture_payload_with_a_field_after_body_fails(spark, landing):
    path = landing.land("cap.json", '{"EnqueuedTimeUtc":"a","Body":{"t":1},"After":2}')
    with pytest.raises(ValueError, match="no plain mapping literal"):
        jsonreader(None, "True").fn_iot_json(path, "Body")


def test_capture_payload_lists_and_quotes(spark, landing):
    path = landing.land("cap.json", envelope("a", {"v": [1, 2.5, "x"], "q": "a\"b", "n": -3e2}))
    df = jsonreader(None, "True").fn_iot_json(path, "Body")
    assert df.columns == ["v", "q", "n"]
