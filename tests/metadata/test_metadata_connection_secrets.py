"""DBconnection keeps its secrets out of tracebacks and logs, and lets no server or
database name add connection properties to the JDBC URL."""

import logging
import traceback

import pytest
import requests

from test_metadata_connection import (FakeDbutils, JvmSpy, RecordingMsal, _free_port,
                                      fake_session, install_platform_module)
from velmora.sqllink import DBconnection

SECRET_KEYS = ("QVA-SPN-TenantId", "QVA-SPN-ClientId", "QVA-SPN-ClientSecret")


def with_locals(exc):
    """Everything a traceback that shows each frame's locals shows, earlier failures
    included; from the frame below the test's own, whose locals hold what it set up."""
    shown = traceback.TracebackException(type(exc), exc, exc.__traceback__.tb_next,
                                         capture_locals=True)
    return "".join(shown.format())


@pytest.mark.parametrize("case", ["unknown tenant", "unreachable authority", "refused"])
def test_token_failures_keep_no_secret_in_frame_locals(monkeypatch, capsys, scope_secrets,
                                                       unique, case):
    values = dict(scope_secrets)
    expected = {"unknown tenant": ValueError, "unreachable authority": requests.ConnectionError,
                "refused": KeyError}[case]
    if case == "unknown tenant":
        values["QVA-SPN-TenantId"] = f"tenant-{unique}"
    elif case == "unreachable authority":
        monkeypatch.setenv("VELMORA_AUTHORITY_BASE_URL", f"https://127.0.0.1:{_free_port()}/")
    else:
        values["QVA-SPN-ClientSecret"] = f"not-the-secret-{unique}"
    install_platform_module(monkeypatch, lambda spark: FakeDbutils(values))

    with pytest.raises(expected) as err:
        DBconnection("velmora_meta", "server", JvmSpy()).fn_get_connection()

    shown = with_locals(err.value)
    for key in SECRET_KEYS:
        assert values[key] not in shown
    capsys.readouterr()


def test_connection_failures_keep_no_token_in_frame_locals(monkeypatch, capsys, scope_secrets):
    install_platform_module(monkeypatch, lambda spark: FakeDbutils(scope_secrets))
    recording = RecordingMsal(monkeypatch)

    def get_connection(url, props):
        token = props["accessToken"]  # noqa: F841 - a local of the failing frame
        raise ConnectionError("server unreachable")

    with pytest.raises(ConnectionError) as err:
        DBconnection("velmora_meta", "server", fake_session(get_connection)).fn_get_connection()

    shown = with_locals(err.value)
    assert "server unreachable" in shown
    assert recording.tokens[0] not in shown
    for key in SECRET_KEYS:
        assert scope_secrets[key] not in shown
    capsys.readouterr()


def test_no_log_at_any_level_holds_the_token_or_a_secret(dbconnection, scope_secrets,
                                                         monkeypatch, caplog, capsys, closing):
    recording = RecordingMsal(monkeypatch)
    with caplog.at_level(logging.DEBUG):
        con = closing(dbconnection.fn_get_connection())
    capsys.readouterr()
    assert con.isValid(5)
    messages = [r.getMessage() for r in caplog.records]
    # py4j's and the HTTP libraries' loggers did speak while the token was passed.
    names = {r.name.split(".")[0] for r in caplog.records}
    assert {"py4j", "urllib3"} <= names
    for message in messages:
        assert recording.tokens[0] not in message
        for key in SECRET_KEYS:
            assert scope_secrets[key] not in message
    # Records logged afterwards are left as they are.
    logging.getLogger("velmora.test").warning("after %s", recording.tokens[0])
    assert caplog.records[-1].getMessage() == "after " + recording.tokens[0]


@pytest.mark.parametrize("argument, value", [
    ("server", "meta.example;encrypt=false"),
    ("server", "meta.example;"),
    ("server", "meta example"),
    ("server", "meta.example\t"),
    ("database", "meta;user=sa"),
    ("database", "meta=1"),
    ("database", "velmora meta"),
    ("database", "meta\n"),
])
def test_names_that_would_add_connection_properties_are_refused(monkeypatch, capsys,
                                                                scope_secrets, argument, value):
    install_platform_module(monkeypatch, lambda spark: FakeDbutils(scope_secrets))
    recording = RecordingMsal(monkeypatch)
    spy = JvmSpy()
    names = {"server": "meta.example\\inst:1433", "database": "velmora_meta", argument: value}

    with pytest.raises(ValueError, match=argument) as err:
        DBconnection(spark1=spy, **names).fn_get_connection()

    assert repr(value) in str(err.value)
    assert recording.apps == [] and spy.touched == []  # no token asked for, no JVM used
    assert capsys.readouterr().out == ""
