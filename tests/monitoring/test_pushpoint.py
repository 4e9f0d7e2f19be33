"""The local push endpoint answers like the push service: key, path and body checked."""

import json

import pytest
import requests

from standins import pushpoint

JSON = {"Content-Type": "application/json"}


@pytest.fixture
def endpoint():
    server, url = pushpoint.start_test_server(max_body=64)
    yield server, url
    server.stop()


@pytest.mark.parametrize("change, body, headers, status", [
    (lambda u: u, b'[{"a": 1}]', JSON, 200),
    (lambda u: u, b"[]", JSON, 200),
    (lambda u: u + "x", b"[]", JSON, 403),
    (lambda u: u.split("?")[0], b"[]", JSON, 403),
    (lambda u: u.replace("/datasets/", "/datasets/x"), b"[]", JSON, 404),
    (lambda u: u, b"[NaN]", JSON, 400),
    (lambda u: u, b'{"a": 1}', JSON, 400),
    (lambda u: u, b"[1]", JSON, 400),
    (lambda u: u, b"[]", {"Content-Type": "text/plain"}, 400),
    (lambda u: u, b"[" + b'{"a": 1}, ' * 10 + b"{}]", JSON, 413),
], ids=["rows", "empty", "wrong-key", "no-key", "unknown-dataset", "nan", "object", "not-rows",
        "not-json-type", "too-large"])
def test_requests_are_checked(endpoint, change, body, headers, status):
    server, url = endpoint
    answer = requests.post(change(url), data=body, headers=headers, timeout=10)
    assert answer.status_code == status
    if status == 200:
        assert server.received[-1]["rows"] == json.loads(body)
    else:
        assert server.received == [] and server.refused == {status: 1}


def test_the_service_state_keeps_the_key_out_of_the_repository(tmp_path, monkeypatch):
    monkeypatch.setenv("VELMORA_STATE_DIR", str(tmp_path / "state"))
    record = pushpoint.ensure_state(port=1234)
    assert pushpoint.ensure_state(port=1234) == record  # made once
    settings = json.loads((tmp_path / "state" / "settings.json").read_text())
    assert settings["push_url"] == pushpoint.push_url(1234, record["org"], record["dataset"],
                                                      record["key"])
    assert settings["push_url"].startswith("http://127.0.0.1:1234/beta/")
    for name in ("push.json", "settings.json"):
        assert (tmp_path / "state" / name).stat().st_mode & 0o077 == 0


@pytest.mark.parametrize("status", [503, 429, pushpoint.DROP])
def test_the_next_requests_can_be_made_to_fail(endpoint, status):
    server, url = endpoint
    server.fail_next(2, status)
    for _ in range(2):
        if status == pushpoint.DROP:
            with pytest.raises(requests.ConnectionError):
                requests.post(url, data=b"[]", headers=JSON, timeout=10)
        else:
            assert requests.post(url, data=b"[]", headers=JSON, timeout=10).status_code == status
    assert server.received == [] and server.refused == {status: 2}
    assert requests.post(url, data=b'[{"a": 1}]', headers=JSON, timeout=10).status_code == 200
    assert server.received[-1]["rows"] == [{"a": 1}]


def test_a_stopped_endpoint_comes_back_on_its_address(endpoint):
    server, url = endpoint
    server.stop()
    with pytest.raises(requests.ConnectionError):
        requests.post(url, data=b"[]", headers=JSON, timeout=10)
    again = pushpoint.PushServer(server.datasets, port=server.port).start()
    try:
        assert requests.post(url, data=b"[]", headers=JSON, timeout=10).status_code == 200
    finally:
        again.stop()
