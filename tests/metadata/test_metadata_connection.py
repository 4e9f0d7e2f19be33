"""DBconnection: tokens from the identity endpoint, connections from the JDBC driver."""

import base64
import hashlib
import hmac
import importlib.abc
import importlib.util
import json
import socket
import sys
import time
import traceback
import types

import msal
import pytest
import requests
from py4j.protocol import Py4JJavaError

from session_support import SCOPE, load_state, query_rows
from velmora.sqllink import DBconnection


class RecordingMsal:
    """Wraps msal.ConfidentialClientApplication, recording every token answer."""

    def __init__(self, monkeypatch):
        self.apps = []
        self.tokens = []
        real = msal.ConfidentialClientApplication
        recorder = self

        class Recording(real):
            def __init__(self, *args, **kwargs):
                recorder.apps.append(args)
                super().__init__(*args, **kwargs)

            def acquire_token_for_client(self, scopes, **kwargs):
                answer = super().acquire_token_for_client(scopes, **kwargs)
                recorder.tokens.append(answer.get("access_token"))
                return answer

        monkeypatch.setattr(msal, "ConfidentialClientApplication", Recording)


class FakeDbutils:
    """Workspace utilities whose secrets come from a dict."""

    def __init__(self, values):
        self.reads = []
        outer = self

        class Secrets:
            def get(self, scope, key):
                outer.reads.append((scope, key))
                return values[key]

        self.secrets = Secrets()


def install_platform_module(monkeypatch, dbutils_class):
    module = types.ModuleType("pyspark.dbutils")
    if dbutils_class is not None:
        module.DBUtils = dbutils_class
    monkeypatch.setitem(sys.modules, "pyspark.dbutils", module)


def test_connection_with_token_from_identity_endpoint(dbconnection, capsys, scope_secrets,
                                                      monkeypatch, closing):
    recording = RecordingMsal(monkeypatch)
    con = closing(dbconnection.fn_get_connection())
    out = capsys.readouterr().out

    assert con.isValid(5)
    assert query_rows(con, "select current_database()") == [("velmora_meta",)]
    # The connection is printed on a line of its own, as the JVM object shows itself.
    assert out == str(con) + "\n"
    # The client application was built from the scope's secrets and the settings.
    client_id, client_secret, authority = recording.apps[0]
    assert client_id == scope_secrets["QVA-SPN-ClientId"]
    assert client_secret == scope_secrets["QVA-SPN-ClientSecret"]
    assert authority.endswith("/" + scope_secrets["QVA-SPN-TenantId"])
    # Nothing secret reached the output.
    for secret in (scope_secrets["QVA-SPN-TenantId"], scope_secrets["QVA-SPN-ClientId"],
                   scope_secrets["QVA-SPN-ClientSecret"], recording.tokens[0],
                   scope_secrets["QVA-SQLDB-DBPassword"]):
        assert secret not in out


def test_each_call_gets_a_new_token_and_a_new_connection(dbconnection, monkeypatch, capsys, closing):
    recording = RecordingMsal(monkeypatch)
    first = closing(dbconnection.fn_get_connection())
    second = closing(dbconnection.fn_get_connection())
    capsys.readouterr()
    assert len(recording.apps) == 2 and len(recording.tokens) == 2
    assert recording.tokens[0] != recording.tokens[1]
    assert not first.equals(second)
    pid = "select pg_backend_pid()::text"
    assert query_rows(first, pid) != query_rows(second, pid)
    # The object keeps nothing of a call.
    assert set(vars(dbconnection)) == {"database", "server", "spark"}


class JvmSpy:
    """Stands in for the SparkSession: records any use of the JVM gateway."""

    def __init__(self, spark=None):
        self.touched = []
        self._spark = spark

    @property
    def _jvm(self):
        self.touched.append("_jvm")
        if self._spark is None:
            raise AssertionError("the JVM was used")
        return self._spark._jvm


def test_refused_token_request_opens_no_connection(monkeypatch, capsys, scope_secrets):
    values = dict(scope_secrets)
    values["QVA-SPN-ClientSecret"] = "not-the-secret"
    fake = FakeDbutils(values)
    install_platform_module(monkeypatch, lambda spark: fake)
    spy = JvmSpy()
    conn = DBconnection("velmora_meta", scope_secrets["QVA-SQLDB-ServerName"], spy)
    assert fake.reads == []  # constructing touches no secret

    with pytest.raises(KeyError) as err:
        conn.fn_get_connection()

    assert err.value.args == ("access_token",)
    assert spy.touched == []
    assert capsys.readouterr().out == ""
    # The three secrets were read, in order, from the scope.
    assert fake.reads == [(SCOPE, "QVA-SPN-TenantId"), (SCOPE, "QVA-SPN-ClientId"),
                          (SCOPE, "QVA-SPN-ClientSecret")]


class _Properties(dict):
    def setProperty(self, key, value):
        self[key] = value


def fake_session(get_connection):
    """A session whose JVM has java.util.Properties and a DriverManager whose
    getConnection(url, props) is `get_connection`."""
    driver_manager = types.SimpleNamespace(getConnection=get_connection)
    jvm = types.SimpleNamespace(java=types.SimpleNamespace(
        util=types.SimpleNamespace(Properties=_Properties),
        sql=types.SimpleNamespace(DriverManager=driver_manager)))
    return types.SimpleNamespace(_jvm=jvm)


def test_url_and_properties(monkeypatch, capsys, scope_secrets):
    """The URL is the server and database in text form; the token is the only property."""
    install_platform_module(monkeypatch, lambda spark: FakeDbutils(scope_secrets))
    seen = {}

    def get_connection(url, props):
        seen["url"], seen["props"] = url, dict(props)
        return "<connection>"

    session = fake_session(get_connection)
    conn = DBconnection(database=42, server="meta.example\\inst:1433", spark1=session)

    assert conn.fn_get_connection() == "<connection>"
    assert seen["url"] == "jdbc:sqlserver://meta.example\\inst:1433;databaseName=42"
    assert list(seen["props"]) == ["accessToken"]
    assert capsys.readouterr().out == "<connection>\n"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _shown(excinfo):
    """Everything a traceback of the failure shows, earlier failures included."""
    return "".join(traceback.format_exception(excinfo.value))


@pytest.mark.parametrize("case", ["unknown tenant", "unreachable authority"])
def test_identity_failures_carry_no_secret(monkeypatch, capsys, scope_secrets, unique, case):
    values = dict(scope_secrets)
    if case == "unknown tenant":
        values["QVA-SPN-TenantId"] = f"tenant-{unique}"
        expected = ValueError
    else:
        monkeypatch.setenv("VELMORA_AUTHORITY_BASE_URL", f"https://127.0.0.1:{_free_port()}/")
        expected = requests.ConnectionError
    install_platform_module(monkeypatch, lambda spark: FakeDbutils(values))
    spy = JvmSpy()

    with pytest.raises(expected) as err:
        DBconnection("velmora_meta", "server", spy).fn_get_connection()

    shown = _shown(err)
    assert "[REDACTED]" in shown
    captured = capsys.readouterr()
    for key in ("QVA-SPN-TenantId", "QVA-SPN-ClientId", "QVA-SPN-ClientSecret"):
        assert values[key] not in shown
        assert values[key] not in captured.out + captured.err
    assert captured.out == ""
    assert spy.touched == []


class _JavaStyleError(Exception):
    """A failure whose text is not made from its arguments (as py4j's is)."""

    def __init__(self, message):
        super().__init__()
        self.message = message

    def __str__(self):
        return self.message


def test_driver_failure_reaches_the_caller_unchanged(spark, scope_secrets, monkeypatch, capsys,
                                                    unique):
    recording = RecordingMsal(monkeypatch)
    conn = DBconnection(f"nosuch_{unique}", scope_secrets["QVA-SQLDB-ServerName"], spark)
    with pytest.raises(Py4JJavaError) as err:
        conn.fn_get_connection()
    assert f'Cannot open database "nosuch_{unique}"' in str(err.value)
    assert recording.tokens[0] not in _shown(err)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("failure, expected", [
    (lambda token: RuntimeError(f"refused login with {token}"), RuntimeError),
    (lambda token: ConnectionError(f"cannot reach server for {token}"), ConnectionError),
    (lambda token: _JavaStyleError(f"java.sql.SQLException: bad token {token}"), RuntimeError),
], ids=["plain", "os error", "text not from arguments"])
def test_driver_failure_naming_the_token_is_redacted(monkeypatch, capsys, scope_secrets,
                                                      failure, expected):
    install_platform_module(monkeypatch, lambda spark: FakeDbutils(scope_secrets))
    recording = RecordingMsal(monkeypatch)

    def get_connection(url, props):
        try:
            raise LookupError(f"inner failure for {scope_secrets['QVA-SPN-ClientSecret']}")
        except LookupError:
            raise failure(props["accessToken"])

    conn = DBconnection("velmora_meta", "server", fake_session(get_connection))

    with pytest.raises(expected) as err:
        conn.fn_get_connection()

    shown = _shown(err)
    assert "[REDACTED]" in shown
    assert recording.tokens[0] not in shown
    assert scope_secrets["QVA-SPN-ClientSecret"] not in shown
    assert capsys.readouterr().out == ""


def _jwt(claims, key):
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    sig = hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(sig)}"


@pytest.mark.parametrize("case", ["forged", "expired", "wrong audience", "garbage"])
def test_database_refuses_bad_tokens(spark, scope_secrets, case):
    identity = load_state("identity.json")
    key = bytes.fromhex(identity["signing_key"])
    now = int(time.time())
    claims = {"iss": identity["issuer"], "aud": identity["audience"],
              "tid": scope_secrets["QVA-SPN-TenantId"], "appid": scope_secrets["QVA-SPN-ClientId"],
              "iat": now, "nbf": now, "exp": now + 600}
    if case == "forged":
        token = _jwt(claims, b"x" * 32)
    elif case == "expired":
        token = _jwt(dict(claims, iat=now - 7200, nbf=now - 7200, exp=now - 3600), key)
    elif case == "wrong audience":
        token = _jwt(dict(claims, aud="https://other.example"), key)
    else:
        token = "not-a-token"
    props = spark._jvm.java.util.Properties()
    props.setProperty("accessToken", token)
    url = (f"jdbc:sqlserver://{scope_secrets['QVA-SQLDB-ServerName']};"
           f"databaseName={scope_secrets['QVA-SQLDB-DBName']}")

    with pytest.raises(Py4JJavaError) as err:
        spark._jvm.java.sql.DriverManager.getConnection(url, props)
    assert "Login failed" in str(err.value.java_exception)
    assert token not in str(err.value.java_exception)


def test_user_and_password_login(spark, scope_secrets):
    url = (f"jdbc:sqlserver://{scope_secrets['QVA-SQLDB-ServerName']};"
           f"databaseName={scope_secrets['QVA-SQLDB-DBName']}")
    dm = spark._jvm.java.sql.DriverManager
    con = dm.getConnection(url, scope_secrets["QVA-SQLDB-SQLusername"],
                           scope_secrets["QVA-SQLDB-DBPassword"])
    try:
        assert con.isValid(5)
    finally:
        con.close()
    with pytest.raises(Py4JJavaError) as err:
        dm.getConnection(url, scope_secrets["QVA-SQLDB-SQLusername"], "wrong-password")
    assert "Login failed" in str(err.value.java_exception)


def test_get_dbutils_from_platform_module(spark, dbconnection):
    from pyspark.dbutils import DBUtils

    handle = dbconnection.get_dbutils()
    assert isinstance(handle, DBUtils)
    assert handle.secrets.get(scope=SCOPE, key="QVA-SQLDB-DBName") == "velmora_meta"


def test_get_dbutils_falls_back_to_notebook_namespace(monkeypatch):
    import IPython

    monkeypatch.setitem(sys.modules, "pyspark.dbutils", None)  # import fails
    notebook_handle = object()
    shell = types.SimpleNamespace(user_ns={"dbutils": notebook_handle})
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    assert DBconnection("d", "s", None).get_dbutils() is notebook_handle

    # A platform module without the name counts as missing too.
    install_platform_module(monkeypatch, None)
    assert DBconnection("d", "s", None).get_dbutils() is notebook_handle


def test_get_dbutils_fails_clearly_without_either(monkeypatch):
    import IPython

    monkeypatch.setitem(sys.modules, "pyspark.dbutils", None)
    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    with pytest.raises(ImportError, match="no workspace utilities"):
        DBconnection("d", "s", None).get_dbutils()

    monkeypatch.setattr(IPython, "get_ipython", lambda: types.SimpleNamespace(user_ns={}))
    with pytest.raises(KeyError, match="dbutils"):
        DBconnection("d", "s", None).get_dbutils()


class _BrokenPlatformModule(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves a pyspark.dbutils whose loading fails with `error`."""

    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "pyspark.dbutils":
            return importlib.util.spec_from_loader(name, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise self.error


def _failing_constructor(spark):
    raise RuntimeError("platform failure")


@pytest.mark.parametrize("where", ["constructor", "module load"])
def test_get_dbutils_does_not_hide_other_failures(monkeypatch, where):
    if where == "constructor":
        install_platform_module(monkeypatch, _failing_constructor)
        expected = RuntimeError
    else:
        # Only a missing module or name leads to the notebook's handle; a module that
        # breaks while loading is a failure of the platform, and reaches the caller.
        monkeypatch.delitem(sys.modules, "pyspark.dbutils", raising=False)
        monkeypatch.setattr(sys, "meta_path",
                            [_BrokenPlatformModule(AttributeError("platform failure"))]
                            + sys.meta_path)
        expected = AttributeError
    with pytest.raises(expected, match="platform failure"):
        DBconnection("d", "s", None).get_dbutils()


def test_module_imports_on_spark_workers(spark):
    def worker_side(value):
        import velmora.sqllink as sqllink

        conn = sqllink.DBconnection(value, "server", None)
        return f"{sqllink.DBconnection.__module__}:{conn.database}"

    from pyspark.sql.types import StringType

    udf = spark.udf.register("velmora_worker_side", worker_side, StringType())
    rows = spark.createDataFrame([("a",), ("b",)], ["v"]).select(udf("v").alias("r")).collect()
    assert sorted(r.r for r in rows) == ["velmora.sqllink:a", "velmora.sqllink:b"]
