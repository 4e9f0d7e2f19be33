"""Helpers of the port tests: the routines of scripts/common.sh run in a shell of their
own, loopback ports left in the states that matter to a service's bind, and stand-in
processes whose command lines look like the platform's services."""

from __future__ import annotations

import socket
import subprocess
import sys
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

from standins import portcheck

ROOT = Path(__file__).resolve().parents[2]


def common(call: str, *args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs ``call`` (with ARGS as "$1"...) in bash after sourcing scripts/common.sh."""
    script = f'source scripts/common.sh && {call}'
    return subprocess.run(["bash", "-c", script, "common", *args], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)


def wait_for_state(port: int, state: str) -> None:
    """Waits until the kernel shows a socket of ``port`` in ``state`` (a connection's
    closing steps run asynchronously, though at once on loopback)."""
    for _ in range(200):
        if any(s["state"] == state for s in portcheck.sockets(port)):
            return
        time.sleep(0.01)
    raise AssertionError(f"no socket of port {port} in {state}: {portcheck.sockets(port)}")


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _listener(family=socket.AF_INET, host="127.0.0.1") -> socket.socket:
    # SO_REUSEADDR, as the platform's services (PostgreSQL among them) set it.
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    s.listen()
    return s


@contextmanager
def port_in_state(kind: str):
    """A loopback port left as ``kind`` says, for as long as the block runs; yields the
    port.

    - "listener": a socket of this process listens on it
    - "client end of a live connection": this process's connection has it as its local
      port (a client socket, made without SO_REUSEADDR)
    - "closed server end (FIN_WAIT2)": a service closed its listener and the server end
      of a connection whose client keeps its end open: no process has the port any
      more, its socket waits in FIN_WAIT2 (what a stopped metadata database leaves while
      a notebook still has sessions on it)
    - "closed server end (TIME_WAIT)": the same, once the client closed its end too
    - "closed client end (TIME_WAIT)": a client made without SO_REUSEADDR closed its
      connection first; its end waits in TIME_WAIT
    - "listener on ::1 alone": a socket of this process listens on [::1] only
    """
    with ExitStack() as stack:
        if kind == "listener":
            port = stack.enter_context(_listener()).getsockname()[1]
        elif kind == "listener on ::1 alone":
            port = stack.enter_context(_listener(socket.AF_INET6, "::1")).getsockname()[1]
        elif kind == "client end of a live connection":
            server = stack.enter_context(_listener())
            client = stack.enter_context(socket.create_connection(server.getsockname()))
            stack.enter_context(server.accept()[0])
            port = client.getsockname()[1]
        elif kind.startswith("closed server end"):
            server = _listener()
            port = server.getsockname()[1]
            client = socket.create_connection(server.getsockname())
            served = server.accept()[0]
            served.close()
            server.close()
            wait_for_state(port, "FIN_WAIT2")
            if kind.endswith("(TIME_WAIT)"):
                client.close()
                wait_for_state(port, "TIME_WAIT")
            else:
                # The client never closes its end while the block runs.
                stack.callback(client.close)
        elif kind == "closed client end (TIME_WAIT)":
            server = stack.enter_context(_listener())
            client = socket.socket()
            client.bind(("127.0.0.1", 0))
            port = client.getsockname()[1]
            client.connect(server.getsockname())
            served = server.accept()[0]
            client.close()
            wait_for_state(port, "FIN_WAIT2")
            served.close()
            wait_for_state(port, "TIME_WAIT")
        else:
            raise ValueError(f"no such port state: {kind!r}")
        yield port


# A stand-in for some program: listens on a free loopback port, says which, and runs
# until its input closes.
_FAKE = """\
import socket, sys
server = socket.create_server(("127.0.0.1", 0))
print(server.getsockname()[1], flush=True)
sys.stdin.read()
"""


class FakeProcess:
    def __init__(self, pid: int, port: int, command: list[str]):
        self.pid, self.port, self.command = pid, port, command


@contextmanager
def fake_process(script: str, *args: str, cwd: Path):
    """Runs ``python SCRIPT ARGS...`` (SCRIPT, relative to ``cwd`` or absolute, is written
    with a program that listens on a free loopback port) until the block ends."""
    path = cwd / script
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(_FAKE)
    command = [sys.executable, script, *args]
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline())
        yield FakeProcess(process.pid, port, command)
    finally:
        process.stdin.close()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


def pid_file(folder: Path, pid: int) -> Path:
    path = folder / f"fake-{pid}.pid"
    path.write_text(f"{pid}\n")
    return path

