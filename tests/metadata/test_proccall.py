"""The procedure-call routine of the metadata readers and writers, against the real
metadata database, and the JSON text form of structured values."""

import gc
import json
import tracemalloc

import pytest
from py4j.protocol import Py4JJavaError

from session_support import query_rows, run_sql
from velmora import _proccall as pc


@pytest.fixture(scope="module")
def procs(metacon):
    """Scratch procedures in dbo: a writer that stores its values, readers of rows."""
    run_sql(metacon, """
        CREATE TABLE IF NOT EXISTS dbo.test_call_values (
            tag text, a text, b integer, c boolean, j text, seq bigserial)""")
    run_sql(metacon, """
        CREATE OR REPLACE FUNCTION dbo.test_call_store(tag text, a text, b integer, c boolean, j text)
        RETURNS void LANGUAGE sql AS $$
            INSERT INTO dbo.test_call_values (tag, a, b, c, j) VALUES (tag, a, b, c, j) $$""")
    run_sql(metacon, """
        CREATE OR REPLACE FUNCTION dbo.test_call_rows(tag text)
        RETURNS TABLE ("Name" text, "Count" integer, "Flag" boolean)
        LANGUAGE sql AS $$ SELECT a, b, c FROM dbo.test_call_values v
                           WHERE v.tag = test_call_rows.tag ORDER BY seq $$""")
    yield metacon
    run_sql(metacon, "DROP FUNCTION IF EXISTS dbo.test_call_rows(text)")
    run_sql(metacon, "DROP FUNCTION IF EXISTS dbo.test_call_store(text, text, integer, boolean, text)")
    run_sql(metacon, "DROP TABLE IF EXISTS dbo.test_call_values")


FIELDS = [("name", "Name", "getString"), ("count", "Count", "getInt"),
          ("flag", "Flag", "getBoolean")]


def store(con, tag, a, b, c, j=None):
    return pc.write_call(con, "dbo.test_call_store",
                         [("@tag", tag), ("@a", a), ("@b", b), ("@c", c), ("@j", j, "json")])


@pytest.mark.parametrize("value", [
    "it's", "a;b", "line\nbreak", "'); DROP TABLE dbo.test_call_values; --", "ünïcödé ☃",
])
def test_text_reaches_the_procedure_unchanged(procs, unique, value):
    assert store(procs, unique, value, 1, True) is False  # a writer selects nothing
    assert pc.list_call(procs, "dbo.test_call_rows", [("@tag", unique)], FIELDS) == [
        {"name": value, "count": 1, "flag": True}]


def test_text_forms_of_bound_values(procs, unique):
    assert [pc.text_form(v) for v in ("x", 7, -3, True, False, None)] == [
        "x", "7", "-3", "True", "False", "None"]
    # A missing text value arrives as the text "None"; integers and booleans are
    # converted by the database from their text form.
    store(procs, unique, None, -12, False)
    assert query_rows(procs, "select a, b::text, c::text from dbo.test_call_values where tag = ?",
                      unique) == [("None", "-12", "false")]


def test_json_values_are_ascii_json_text(procs, unique):
    payload = [{"file": "Übersicht.csv", "n": 3, "ok": True, "note": None, "emoji": "😀"}]
    store(procs, unique, "x", 0, True, payload)
    (stored,) = query_rows(procs, "select j from dbo.test_call_values where tag = ?", unique)[0]
    assert stored == ('[{"file": "\\u00dcbersicht.csv", "n": 3, "ok": true, "note": null, '
                      '"emoji": "\\ud83d\\ude00"}]')
    assert stored.isascii() and json.loads(stored) == payload


def test_null_columns_read_as_no_value_zero_and_false(procs, unique):
    run_sql(procs, f"INSERT INTO dbo.test_call_values (tag) VALUES ('{unique}')")
    assert pc.list_call(procs, "dbo.test_call_rows", [("@tag", unique)], FIELDS) == [
        {"name": None, "count": 0, "flag": False}]


def test_list_reader_keeps_row_order_and_key_order(procs, unique):
    for i, name in enumerate(["b", "a", "c"]):
        store(procs, unique, name, i, i % 2 == 0)
    rows = pc.list_call(procs, "dbo.test_call_rows", [("@tag", unique)], FIELDS)
    assert [r["name"] for r in rows] == ["b", "a", "c"]
    assert all(list(r) == ["name", "count", "flag"] for r in rows)
    assert pc.list_call(procs, "dbo.test_call_rows", [("@tag", "no-such-tag")], FIELDS) == []


def test_scalar_and_record_readers_keep_the_last_row(procs, unique):
    for name, count in [("x", 5), ("y", 7), ("z", 2)]:
        store(procs, unique, name, count, True)
    params = [("@tag", unique)]
    assert pc.scalar_call(procs, "dbo.test_call_rows", params, "Count", "getInt") == 2
    assert pc.record_call(procs, "dbo.test_call_rows", params, FIELDS) == {
        "name": "z", "count": 2, "flag": True}


def test_single_value_readers_fail_without_a_row(procs):
    params = [("@tag", "no-such-tag")]
    with pytest.raises(ValueError, match="dbo.test_call_rows returned no row"):
        pc.scalar_call(procs, "dbo.test_call_rows", params, "Count", "getInt")
    with pytest.raises(ValueError, match="returned no row"):
        pc.record_call(procs, "dbo.test_call_rows", params, FIELDS)


def test_missing_label_fails_the_read(procs, unique):
    store(procs, unique, "x", 1, True)
    with pytest.raises(Py4JJavaError, match="nope"):
        pc.list_call(procs, "dbo.test_call_rows", [("@tag", unique)],
                     [("nope", "nope", "getString")])


def test_unknown_parameter_name_fails(procs):
    with pytest.raises(Py4JJavaError, match="@nosuch"):
        pc.write_call(procs, "dbo.test_call_store", [("@nosuch", "x")])


def test_connection_survives_a_failed_call(procs, unique):
    with pytest.raises(Py4JJavaError):
        store(procs, unique, "x", "not a number", True)
    store(procs, unique, "after", 1, True)
    assert pc.scalar_call(procs, "dbo.test_call_rows", [("@tag", unique)], "Name",
                          "getString") == "after"


class FakeStatement:
    def __init__(self, log, rows=(), fail_on=None):
        self.log, self.rows, self.fail_on = log, list(rows), fail_on

    def setString(self, name, value):
        self.log.append(("set", name, value))
        if self.fail_on == "bind":
            raise RuntimeError("bind failed")

    def execute(self):
        self.log.append("execute")
        if self.fail_on == "execute":
            raise RuntimeError("execute failed")
        return True

    def getResultSet(self):
        log, rows = self.log, self.rows
        if self.fail_on == "result":
            return None  # the first result is an update count

        class ResultSet:
            current = None

            def next(self):
                if not rows:
                    return False
                self.current = rows.pop(0)
                return True

            def getInt(self, label):
                if label not in self.current:
                    raise LookupError(label)
                return self.current[label]

        return ResultSet()

    def close(self):
        self.log.append("close")


class FakeConnection:
    def __init__(self, **kw):
        self.log, self.kw = [], kw

    def prepareCall(self, sql):
        self.log.append(("prepare", sql))
        return FakeStatement(self.log, **self.kw)


def test_statement_is_prepared_bound_and_closed():
    con = FakeConnection(rows=[{"n": 1}, {"n": 4}])
    assert pc.scalar_call(con, "dbo.sp_x", [("@a", "v"), ("@b", None)], "n", "getInt") == 4
    assert con.log == [("prepare", "{call dbo.sp_x(?, ?)}"), ("set", "@a", "v"),
                       ("set", "@b", "None"), "execute", "close"]


def test_scalar_read_without_row_fails_after_closing():
    con = FakeConnection(rows=[])
    with pytest.raises(ValueError):
        pc.scalar_call(con, "dbo.sp_x", [], "n", "getInt")
    assert con.log[-1] == "close"


@pytest.mark.parametrize("failing, params, error", [
    ("bind", [("@a", 1)], RuntimeError),
    ("json", [("@a", 1), ("@json", {"a": {1, 2}}, "json")], TypeError),
    ("execute", [("@a", 1)], RuntimeError),
    ("result", [("@a", 1)], RuntimeError),
    ("read", [("@a", 1)], LookupError),
])
def test_statement_is_closed_after_a_failure(failing, params, error):
    con = FakeConnection(rows=[{}], fail_on=failing)
    with pytest.raises(error):
        pc.scalar_call(con, "dbo.sp_x", params, "n", "getInt")
    assert con.log[0] == ("prepare", "{call dbo.sp_x(" + ", ".join("?" * len(params)) + ")}")
    assert con.log.count("close") == 1 and con.log[-1] == "close"


def test_printed_form_of_a_call():
    assert pc.render_call("dbo.sp_get_no_rows", [("@Tracking_Id", "a|b"), ("@fnt_id", 32)]) == \
        "dbo.sp_get_no_rows @Tracking_Id=a|b, @fnt_id=32"
    assert pc.render_call("dbo.sp_w", [("@json", {"k": "é"}, "json"), ("@x", None)]) == \
        'dbo.sp_w @json={"k": "\\u00e9"}, @x=None'
    assert pc.render_call("dbo.sp_none", []) == "dbo.sp_none"


@pytest.mark.parametrize("value, text", [
    ({}, "{}"),
    ([], "[]"),
    ({"b": 1, "a": [1, 2]}, '{"b": 1, "a": [1, 2]}'),
    ([None, True, False, 1.5, -7], "[null, true, false, 1.5, -7]"),
    ("a/b\"c\\d", '"a/b\\"c\\\\d"'),
    ("\b\f\n\r\t\x01\x7f", '"\\b\\f\\n\\r\\t\\u0001\\u007f"'),
    ("é€😀", '"\\u00e9\\u20ac\\ud83d\\ude00"'),
    ({1: "x", None: "y"}, '{"1": "x", "null": "y"}'),
    (("t", 1), '["t", 1]'),
])
def test_json_text_form(value, text):
    assert pc.to_json(value) == text
    assert pc.to_json(value) == json.dumps(value)


def test_json_of_integer_keys_does_not_leak():
    value = {12345678901234567890: 1}
    pc.to_json(value)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20000):
            pc.to_json(value)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 100_000  # a leaked text per key would be over 1 MB


def test_json_refuses_values_it_cannot_write():
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        pc.to_json({"a": {1, 2}})
