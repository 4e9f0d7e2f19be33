"""stream_powerbi.fn_post: one micro-batch posted to the local push endpoint."""

import datetime
import json
import socket
import threading
from decimal import Decimal
from urllib.parse import unquote, urlsplit

import pytest
from requests.utils import requote_uri

from velmora.dashpush import stream_powerbi


def key_of(url):
    return unquote(urlsplit(url).query.split("=", 1)[1])


def assert_no_key(text, url):
    query = urlsplit(url).query
    for form in (key_of(url), query, requote_uri(query), requote_uri(key_of(url))):
        assert form not in text


def test_rows_are_posted_as_one_json_array(spark, push_server, capsys):
    df = spark.createDataFrame(
        [("7", "Zürich ✓", datetime.datetime(2026, 3, 1, 8, 30, 15, 250000), 1.5, 3, True,
          Decimal("2.50")),
         ("8", None, None, None, None, None, None)],
        "batchId string, name string, timestamp timestamp, rate double, n int, ok boolean, "
        "amount decimal(5,2)")
    assert stream_powerbi().fn_post(df, 4) is None

    (push,) = push_server.wait_for(1)
    assert push["content_type"] == "application/json"
    push["body"].decode("ascii")  # every non-ASCII character is escaped
    assert "\\u00fcrich \\u2713" in push["body"].decode()
    assert push["rows"] == [
        {"batchId": "7", "name": "Zürich ✓", "timestamp": "2026-03-01T08:30:15.250000",
         "rate": 1.5, "n": 3.0, "ok": True, "amount": 2.5},
        # a missing number or date-time is null, never NaN or a failed push
        {"batchId": "8", "name": None, "timestamp": None, "rate": None, "n": None,
         "ok": None, "amount": None},
    ]
    assert list(push["rows"][0]) == ["batchId", "name", "timestamp", "rate", "n", "ok", "amount"]
    assert push["body"].startswith(b'[{"batchId": "7", "name": ')

    out = capsys.readouterr().out.splitlines()
    assert out[0] == "no of rowas is 2"
    assert out[1].startswith("[Row(batchId='7', name='Zürich ✓'")
    assert out[2].startswith("dict is {0: {'batchId': '7'")
    assert out[3] == "succeded <Response [200]>"
    assert len(out) == 4
    assert_no_key("\n".join(out), push_server.push_url)


def test_an_empty_batch_posts_an_empty_array(spark, push_server, capsys):
    stream_powerbi().fn_post(spark.createDataFrame([], "a string, b timestamp"), 0)
    (push,) = push_server.wait_for(1)
    assert push["body"] == b"[]"
    assert capsys.readouterr().out.splitlines() == [
        "no of rowas is 0", "[]", "dict is {}", "succeded <Response [200]>"]


def test_infinite_numbers_are_sent_as_null(spark, push_server):
    df = spark.sql("select double('Infinity') as up, double('-Infinity') as down, "
                   "double('NaN') as nan, array(1.5D, double('NaN')) as xs, "
                   "named_struct('at', timestamp'2026-01-02 03:04:05') as s")
    stream_powerbi().fn_post(df, 1)
    (push,) = push_server.wait_for(1)
    assert push["rows"] == [{"up": None, "down": None, "nan": None, "xs": [1.5, None],
                             "s": {"at": "2026-01-02T03:04:05"}}]


def test_the_batch_id_is_not_used(spark, push_server):
    df = spark.createDataFrame([("a", 1)], "k string, v int")
    push = stream_powerbi()
    push.fn_post(df, 1)
    push.fn_post(df, 99)
    first, second = push_server.wait_for(2)
    assert first["body"] == second["body"] == b'[{"k": "a", "v": 1}]'


@pytest.mark.parametrize("change, status", [
    (lambda url: url.replace("key=", "key=x"), "403 Forbidden"),
    (lambda url: url.split("?")[0], "403 Forbidden"),
    (lambda url: url.replace("/rows?", "/rowz?"), "404 Not Found"),
])
def test_an_http_error_status_is_a_failed_push(spark, push_server, monkeypatch, capsys,
                                               change, status):
    url = change(push_server.push_url)
    monkeypatch.setenv("VELMORA_PUSH_URL", url)
    stream_powerbi().fn_post(spark.createDataFrame([("a",)], "k string"), 3)
    out = capsys.readouterr().out
    assert "succeded" not in out
    (error,) = [line for line in out.splitlines() if line.startswith("error is")]
    assert error == ("error is  the push service answered " + status + " for url: "
                     + url.split("?")[0])
    assert_no_key(out, push_server.push_url)
    assert push_server.received == []


@pytest.mark.parametrize("raw_key", [None, "s3cr3t key^{x}|y"], ids=["encoded", "unencoded"])
def test_an_unreachable_endpoint_is_printed_without_the_key(spark, push_server, monkeypatch,
                                                           capsys, raw_key):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = push_server.push_url.replace(f":{push_server.port}/", f":{port}/")
    if raw_key is not None:  # a key the HTTP client re-quotes before it shows the URL
        url = url.split("?")[0] + "?key=" + raw_key
    monkeypatch.setenv("VELMORA_PUSH_URL", url)
    stream_powerbi().fn_post(spark.createDataFrame([("a",)], "k string"), 3)
    out = capsys.readouterr().out
    (error,) = [line for line in out.splitlines() if line.startswith("error is")]
    assert error.startswith("error is  HTTPConnectionPool(host='127.0.0.1'")
    assert "/rows (Caused by NewConnectionError" in error
    assert_no_key(out, url)


def test_a_request_that_gets_no_answer_gives_up(spark, push_server, monkeypatch, capsys):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    accepted = []
    waiter = threading.Thread(target=lambda: accepted.append(silent.accept()), daemon=True)
    waiter.start()
    try:
        url = push_server.push_url.replace(f":{push_server.port}/",
                                           f":{silent.getsockname()[1]}/")
        monkeypatch.setenv("VELMORA_PUSH_URL", url)
        monkeypatch.setenv("VELMORA_PUSH_TIMEOUT", "0.5")
        stream_powerbi().fn_post(spark.createDataFrame([("a",)], "k string"), 3)
    finally:
        for conn, _ in accepted:
            conn.close()
        silent.close()
    out = capsys.readouterr().out
    (error,) = [line for line in out.splitlines() if line.startswith("error is")]
    assert "Read timed out" in error
    assert_no_key(out, url)


def test_a_value_without_json_form_is_a_failed_push(spark, push_server, capsys):
    stream_powerbi().fn_post(spark.sql("select binary('ab') as b"), 1)
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "error is  Object of type bytes is not JSON serializable"
    assert push_server.received == []


def test_a_failing_batch_fails_the_call(spark, push_server):
    df = spark.sql("select raise_error('broken source') as x")
    with pytest.raises(Exception, match="broken source"):
        stream_powerbi().fn_post(df, 1)
    assert push_server.received == []


def test_without_a_push_url_nothing_is_collected(spark, monkeypatch, tmp_path, capsys):
    settings = tmp_path / "settings.json"
    settings.write_text(json.dumps({}))
    monkeypatch.setenv("VELMORA_SETTINGS", str(settings))
    monkeypatch.delenv("VELMORA_PUSH_URL", raising=False)
    with pytest.raises(RuntimeError, match="'push_url' has no value"):
        stream_powerbi().fn_post(spark.createDataFrame([("a",)], "k string"), 1)
    assert capsys.readouterr().out == ""


def test_a_streaming_query_pushes_each_micro_batch(spark, push_server, tmp_path, capsys):
    src = tmp_path / "in"
    src.mkdir()
    (src / "a.json").write_text('{"k": "a", "at": "2026-01-01T00:00:00"}\n')
    (src / "b.json").write_text('{"k": "b", "at": "2026-01-01T00:00:01"}\n')
    push = stream_powerbi()
    query = (spark.readStream.schema("k string, at timestamp").option("maxFilesPerTrigger", 1)
             .json("file://" + str(src))
             .writeStream.foreachBatch(push.fn_post)
             .option("checkpointLocation", "file://" + str(tmp_path / "cp"))
             .trigger(availableNow=True).start())
    query.awaitTermination()
    pushes = push_server.wait_for(2)
    assert [p["rows"] for p in pushes] == [[{"k": "a", "at": "2026-01-01T00:00:00"}],
                                          [{"k": "b", "at": "2026-01-01T00:00:01"}]]
    assert capsys.readouterr().out.count("succeded <Response [200]>") == 2
