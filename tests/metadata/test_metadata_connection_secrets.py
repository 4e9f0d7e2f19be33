"""DBconnection lets no server or database name add connection properties to the
JDBC URL."""

import pytest

from test_metadata_connection import FakeDbutils, JvmSpy, RecordingMsal, install_platform_module
from velmora.sqllink import DBconnection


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
