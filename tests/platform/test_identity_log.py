"""The identity endpoint's access log: no tenant in request paths, owner-only file."""

import socket
import ssl
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from session_support import load_state, state_dir

ROOT = Path(__file__).resolve().parents[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def endpoint(tmp_path):
    """A private identity endpoint whose output goes to a log file made world-readable
    beforehand, as a shell redirection under a common umask makes it."""
    log = tmp_path / "identity.log"
    log.touch(mode=0o644)
    log.chmod(0o644)
    port = free_port()
    with open(log, "ab") as out:
        server = subprocess.Popen([sys.executable, str(ROOT / "standins" / "identity.py"),
                                   "--port", str(port)], stdout=out, stderr=out)
    try:
        while "listening" not in log.read_text():
            if server.poll() is not None:
                pytest.fail(f"identity endpoint ended: {log.read_text()}")
            time.sleep(0.05)
        yield f"https://127.0.0.1:{port}", log
    finally:
        server.terminate()
        server.wait(timeout=10)


def post(url, form):
    context = ssl.create_default_context(cafile=str(state_dir() / "tls" / "identity.crt"))
    request = urllib.request.Request(url, data=urllib.parse.urlencode(form).encode())
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


def test_log_has_no_tenant_and_only_its_owner_reads_it(endpoint):
    base, log = endpoint
    identity = load_state("identity.json")
    client_id, client = next(iter(identity["clients"].items()))
    tenant = client["tenant"]
    scope = identity["audience"] + "/.default"
    assert post(f"{base}/{tenant}/oauth2/v2.0/token?tenant={tenant}", {
        "grant_type": "client_credentials", "client_id": client_id,
        "client_secret": client["secret"], "scope": scope}) == 200
    assert post(f"{base}/{tenant}/oauth2/v2.0/token", {
        "grant_type": "client_credentials", "client_id": client_id,
        "client_secret": "wrong", "scope": scope}) == 401
    assert post(f"{base}/{tenant}/v2.0/other", {}) == 404
    text = log.read_text()
    assert "identity: POST /{tenant}/oauth2/v2.0/token 200" in text
    assert "identity: POST /{tenant}/oauth2/v2.0/token 401" in text
    assert "identity: POST /{tenant}/v2.0/other 404" in text
    assert tenant not in text and client["secret"] not in text and client_id not in text
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
