"""Fixtures of the masking tests: a secret scope of the test's own and the template
configuration the masking classes read."""

import json
import os

import pytest
from cryptography.fernet import Fernet
from session_support import SCOPE


class SecretScope:
    """The local secret store of one test (a state folder of its own, owner-only)."""

    def __init__(self, root):
        self.root = root
        self.path = root / "secrets.json"
        self._write({})

    def _write(self, values):
        self.path.write_text(json.dumps({"scopes": {SCOPE: values}}), encoding="utf-8")
        os.chmod(self.path, 0o600)

    def values(self):
        return json.loads(self.path.read_text(encoding="utf-8"))["scopes"][SCOPE]

    def put(self, name, value):
        values = self.values()
        values[name] = value
        self._write(values)
        return value

    def new_key(self, fnt_id):
        """A fresh Fernet key as the secret "fernet-key-" + template id."""
        return self.put("fernet-key-" + fnt_id, Fernet.generate_key().decode("ascii"))


@pytest.fixture
def secrets(monkeypatch, tmp_path):
    """The workspace utilities of this test read an empty secret scope of its own."""
    root = tmp_path / "state"
    root.mkdir(mode=0o700)
    monkeypatch.setenv("VELMORA_STATE_DIR", str(root))
    return SecretScope(root)


@pytest.fixture
def fnt(unique):
    """A template id of the test's own."""
    return "m" + unique
