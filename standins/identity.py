"""Local identity endpoint: the client-credentials part of the identity platform.

    python standins/identity.py [--port N]

Serves HTTPS on 127.0.0.1 with the certificate of the state folder (see
localstate.py), for tenants and clients listed in ``identity.json``:

    GET  /<tenant>/v2.0/.well-known/openid-configuration
    POST /<tenant>/oauth2/v2.0/token     (grant_type=client_credentials)

Access tokens are HS256 JWTs signed with ``bytes.fromhex(signing_key)``. The state
files are read again on every request, so a regenerated state folder needs no restart.
The access log names method, path and status only, with the tenant left out of the
path; secrets and tokens never reach it. A log file that standard output or standard
error goes to is made owner-only.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import json
import os
import stat
import ssl
import sys
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import localstate  # noqa: E402
from serve import serve_until_stopped  # noqa: E402

MAX_BODY = 64 * 1024


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def encode_jwt(claims: dict, signing_key_hex: str) -> str:
    """An HS256 JWT over ``claims``, signed with the hex-encoded key."""
    header = {"alg": "HS256", "typ": "JWT"}
    signing_input = (
        _b64url(json.dumps(header, separators=(",", ":")).encode())
        + "."
        + _b64url(json.dumps(claims, separators=(",", ":")).encode())
    )
    signature = hmac.new(bytes.fromhex(signing_key_hex), signing_input.encode("ascii"),
                         hashlib.sha256).digest()
    return signing_input + "." + _b64url(signature)


def _tenants(identity: dict) -> set[str]:
    return {client["tenant"] for client in identity.get("clients", {}).values()}


def _client_ok(identity: dict, tenant: str, client_id: str, secret: str) -> bool:
    client = identity.get("clients", {}).get(client_id)
    # Compare against a dummy for unknown clients so the answer takes the same time.
    expected = client["secret"] if client else "\0" * 43
    secret_ok = hmac.compare_digest(expected.encode("utf-8"), secret.encode("utf-8"))
    return bool(client) and secret_ok and client.get("tenant") == tenant


def logged_path(raw: str | None) -> str:
    """The request's path as the log shows it: the first segment, where every
    endpoint takes the tenant, stands as "{tenant}"; the query is left out."""
    parts = [s for s in urlsplit(raw or "").path.split("/") if s]
    if not parts:
        return "-" if not raw else "/"
    return "/" + "/".join(["{tenant}"] + parts[1:])


def restrict_log_files() -> None:
    """Makes the regular files that standard output and standard error write to
    readable by their owner only (the log names requests of every client)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            fd = stream.fileno()
            if stat.S_ISREG(os.fstat(fd).st_mode):
                os.fchmod(fd, 0o600)
        except (AttributeError, OSError, ValueError):
            pass


class Handler(BaseHTTPRequestHandler):
    server_version = "velmora-identity"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    timeout = 30

    # -- plumbing -----------------------------------------------------------------

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        # The default messages carry the raw request line (query string included);
        # everything worth logging goes through log_request below.
        pass

    def log_request(self, code="-", size="-"):
        sys.stderr.write(f"identity: {self.command or '-'} {logged_path(getattr(self, 'path', ''))} {code}\n")

    def _send_json(self, status: int, body: dict, extra_headers: dict | None = None) -> None:
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Pragma", "no-cache")
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def _error(self, status: int, error: str, description: str) -> None:
        self.close_connection = True  # the request body may not have been read
        self._send_json(status, {
            "error": error,
            "error_description": description,
            "timestamp": time.strftime("%Y-%m-%d %H:%M:%SZ", time.gmtime()),
            "trace_id": str(uuid.uuid4()),
            "correlation_id": self.headers.get("client-request-id") or str(uuid.uuid4()),
        })

    def _segments(self) -> list[str]:
        return [s for s in urlsplit(self.path).path.split("/") if s]

    def _base_url(self) -> str:
        host, port = self.server.server_address[:2]
        return f"https://{host}:{port}"

    # -- endpoints ----------------------------------------------------------------

    def do_GET(self):  # noqa: N802 - http.server's naming
        parts = self._segments()
        if len(parts) != 4 or parts[1:] != ["v2.0", ".well-known", "openid-configuration"]:
            self._error(404, "not_found", "No such endpoint.")
            return
        tenant = parts[0]
        identity = localstate.load_json("identity.json")
        if tenant not in _tenants(identity):
            self._error(400, "invalid_tenant", f"Tenant '{tenant}' not found.")
            return
        base = f"{self._base_url()}/{tenant}"
        self._send_json(200, {
            "issuer": identity["issuer"],
            "authorization_endpoint": f"{base}/oauth2/v2.0/authorize",
            "token_endpoint": f"{base}/oauth2/v2.0/token",
            "jwks_uri": f"{base}/discovery/v2.0/keys",
            "response_types_supported": ["code", "id_token", "code id_token", "id_token token"],
            "subject_types_supported": ["pairwise"],
            "id_token_signing_alg_values_supported": ["RS256"],
            "token_endpoint_auth_methods_supported": ["client_secret_post", "client_secret_basic"],
            "grant_types_supported": ["client_credentials"],
            "scopes_supported": ["openid", "profile", "email", "offline_access"],
            "tenant_region_scope": None,
            "cloud_instance_name": "127.0.0.1",
        })

    def do_POST(self):  # noqa: N802
        parts = self._segments()
        if len(parts) != 4 or parts[1:] != ["oauth2", "v2.0", "token"]:
            self._error(404, "not_found", "No such endpoint.")
            return
        tenant = parts[0]
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self.close_connection = True
            self._error(400, "invalid_request", "Missing or oversized request body.")
            return
        body = self.rfile.read(length).decode("utf-8", "replace")
        form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}

        identity = localstate.load_json("identity.json")
        grant_type = form.get("grant_type", "")
        if grant_type != "client_credentials":
            self._error(400, "unsupported_grant_type",
                        "Only the client_credentials grant is supported.")
            return
        client_id = form.get("client_id", "")
        if not _client_ok(identity, tenant, client_id, form.get("client_secret", "")):
            # Unknown tenant, unknown client or wrong secret: one answer for all three.
            self._error(401, "invalid_client",
                        f"Invalid client credentials for application '{client_id}' in tenant '{tenant}'.")
            return
        audience = identity["audience"]
        scopes = form.get("scope", "").split()
        if not scopes or any(s != audience + "/.default" for s in scopes):
            self._error(400, "invalid_scope",
                        f"The scope must be '{audience}/.default' for the client credentials grant.")
            return

        now = int(time.time())
        lifetime = int(identity.get("token_lifetime", 3600))
        token = encode_jwt({
            "iss": identity["issuer"],
            "aud": audience,
            "tid": tenant,
            "appid": client_id,
            "iat": now,
            "nbf": now,
            "exp": now + lifetime,
            # Every token is distinct, also two issued within the same second.
            "jti": str(uuid.uuid4()),
        }, identity["signing_key"])
        self._send_json(200, {
            "token_type": "Bearer",
            "expires_in": lifetime,
            "ext_expires_in": lifetime,
            "access_token": token,
        })


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Failed handshakes and dropped connections: one line, no traceback.
        error = sys.exc_info()[1]
        sys.stderr.write(f"identity: connection error: {type(error).__name__}\n")


def make_server(port: int) -> ThreadingHTTPServer:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(localstate.state_path("tls", "identity.crt"),
                            localstate.state_path("tls", "identity.key"))
    server = Server(("127.0.0.1", port), Handler)
    # The handshake then runs in the request's thread, not in the accepting one.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    return server


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Local identity endpoint (HTTPS, loopback).")
    parser.add_argument("--port", type=int, default=None,
                        help="port to listen on (default $VELMORA_IDP_PORT or %d)"
                        % localstate.DEFAULT_IDP_PORT)
    args = parser.parse_args(argv)
    restrict_log_files()
    port = args.port if args.port is not None else localstate.idp_port()
    for name in ("identity.json", "tls/identity.crt", "tls/identity.key"):
        if not localstate.state_path(name).exists():
            print(f"identity: {localstate.state_path(name)} is missing; "
                  "run standins/localstate.py first", file=sys.stderr)
            return 1

    server = make_server(port)

    return serve_until_stopped(
        server, f"identity: listening on https://127.0.0.1:{server.server_address[1]}/")


if __name__ == "__main__":
    sys.exit(main())
