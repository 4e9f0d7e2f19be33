"""Whether a service of the local platform can have its loopback port, and whose
process a port or a pid file leads to: the platform's scripts ask before and after they
start a service, so that a start that cannot have its port says which port, what holds
it (when this user may see it) and which variable chooses another, and so that only a
service of this checkout is taken for one.

    portcheck.py explain PORT VARIABLE WHAT
        when WHAT could not listen on 127.0.0.1:PORT now, prints why (which port, what
        holds it) and which VARIABLE chooses another port, and exits 0; else exits 1
        without printing. The answer is the bind itself, made as the services make
        theirs (see `bind_error`); /proc only names the holder
    portcheck.py ours PORT MARKER...
        exit 0 when the process that listens on 127.0.0.1:PORT holds every MARKER (see
        `runs`), or when this user cannot see which process listens there; else 1
    portcheck.py runs PID MARKER...
        exit 0 when process PID holds every MARKER (see `runs`), else 1

Nothing is changed: the bind test's socket is closed at once, and only /proc is read.
"""

from __future__ import annotations

import ipaddress
import os
import socket
import sys
from pathlib import Path

# The states of /proc/net/tcp (include/net/tcp_states.h).
_STATES = {
    "01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
    "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
    "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING",
}

# Local addresses of a socket that can stand in the way of a listener on 127.0.0.1
# (IPv4-mapped addresses are read as IPv4 ones; "::" unless it is IPv6-only, which
# /proc does not tell).
_COVERING = {"127.0.0.1", "0.0.0.0", "::"}

# The options that name a Java class path, whose entries count as whole arguments.
_CLASS_PATH_OPTIONS = {"-cp", "-classpath", "--class-path"}


def bind_error(port: int) -> OSError | None:
    """Why a service could not listen on 127.0.0.1:``port`` now (the error of its bind
    or its listen), or None when it could.

    The test is the services' own bind: every service of the platform sets SO_REUSEADDR
    on its listening socket (PostgreSQL; Java's server sockets: Kafka's listeners, the
    Spark master's and workers' RPC and web UIs; Python's http.server: the identity and
    push endpoints), so the end of a closed connection that lingers on the port
    (FIN_WAIT2, TIME_WAIT) stops them only when its own socket was made without it; a
    listener on another address (::1) does not stop them at all. The Java services bind
    an IPv6 socket to ::ffff:127.0.0.1, which the kernel checks as this bind."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
        except OSError as error:
            return error
    return None


def _address(hex_address: str) -> tuple[str, int]:
    host, port = hex_address.split(":")
    raw = bytes.fromhex(host)
    if len(raw) == 4:
        text = ".".join(str(b) for b in reversed(raw))
    else:
        # Four little-endian 32-bit words.
        words = [raw[i:i + 4][::-1] for i in range(0, 16, 4)]
        flat = b"".join(words)
        if flat[:12] == b"\x00" * 10 + b"\xff\xff":
            text = ".".join(str(b) for b in flat[12:])
        else:
            text = str(ipaddress.IPv6Address(flat))
    return text, int(port, 16)


def sockets(port: int) -> list[dict]:
    """The TCP sockets whose local port is ``port``: state, local and remote address,
    and the socket's inode (0 for one no process owns any more, such as TIME_WAIT)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10:
                continue
            local, remote = _address(fields[1]), _address(fields[2])
            if local[1] != port:
                continue
            found.append({"state": _STATES.get(fields[3].upper(), fields[3]),
                          "local": local, "remote": remote, "inode": int(fields[9])})
    return found


def _owners(inodes: set[int]) -> dict[int, int]:
    """inode -> pid, for the sockets among ``inodes`` whose process this user may see."""
    owners: dict[int, int] = {}
    if not inodes:
        return owners
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            fds = os.scandir(f"/proc/{entry.name}/fd")
        except OSError:
            continue
        with fds:
            for fd in fds:
                try:
                    target = os.readlink(fd.path)
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inode = int(target[8:-1])
                    if inode in inodes:
                        owners.setdefault(inode, int(entry.name))
    return owners


def _arguments(pid: int) -> list[str]:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return [w.decode("utf-8", "replace") for w in raw.split(b"\0") if w]


def _command(pid: int, limit: int = 160) -> str:
    text = " ".join(_arguments(pid))
    return text if len(text) <= limit else text[:limit - 3] + "..."


def holders(port: int) -> list[dict]:
    """The sockets of ``port`` that can stand in the way of a listener on 127.0.0.1,
    each with the ``pid`` and ``command`` of its process where they can be known."""
    found = [s for s in sockets(port) if s["local"][0] in _COVERING]
    owners = _owners({s["inode"] for s in found if s["inode"]})
    for s in found:
        pid = owners.get(s["inode"])
        s["pid"] = pid
        s["command"] = _command(pid) if pid else ""
    return found


def runs(pid: int, markers: list[str]) -> bool:
    """Whether process ``pid`` holds every marker on its command line: a marker that is
    an absolute path as a whole argument, or as one entry of a Java class path, naming
    the same file (symbolic links resolved); any other marker as a whole argument. A
    marker inside a longer argument (the same script in another checkout, a path that
    merely ends with the marker) does not count."""
    arguments = _arguments(pid)
    if not arguments:
        return False
    paths = set()
    for i, argument in enumerate(arguments):
        entries = [argument]
        if i and arguments[i - 1] in _CLASS_PATH_OPTIONS:
            entries += argument.split(os.pathsep)
        paths.update(os.path.realpath(e) for e in entries if e.startswith("/"))
    for marker in markers:
        if marker.startswith("/"):
            if os.path.realpath(marker) not in paths:
                return False
        elif marker not in arguments:
            return False
    return True


def ours(port: int, markers: list[str]) -> bool:
    """Whether the process listening on 127.0.0.1:``port`` holds ``markers`` (see
    ``runs``). When this user cannot see which process listens (another user's), the
    service is taken for ours, as its answering always was."""
    pids = {s["pid"] for s in holders(port) if s["state"] == "LISTEN" and s["pid"]}
    return not pids or any(runs(pid, markers) for pid in pids)


def describe(port: int, variable: str, what: str) -> str | None:
    """Why ``what`` cannot use ``port``, or None when it can (``bind_error``)."""
    error = bind_error(port)
    if error is None:
        return None
    found = holders(port)
    # A listener says most; a live connection of a known process next, then one of a
    # process that cannot be named; TIME_WAIT last.
    rank = {"LISTEN": 0, "TIME_WAIT": 3}
    found.sort(key=lambda s: rank.get(s["state"], 1 if s["pid"] else 2))
    if not found:
        how = error.strerror or str(error)
    else:
        s = found[0]
        if s["pid"]:
            who = (f"process {s['pid']} ({s['command']})" if s["command"]
                   else f"process {s['pid']}")
        else:
            who = "a process this user cannot see" if s["inode"] else "no process any more"
        if s["state"] == "LISTEN":
            how = f"{who} listens on it"
        elif s["state"] == "TIME_WAIT":
            how = (f"a closed connection to {s['remote'][0]}:{s['remote'][1]} still holds "
                   f"it (TIME_WAIT, for up to a minute)")
        else:
            how = (f"{who} uses it as the local end of a connection to "
                   f"{s['remote'][0]}:{s['remote'][1]} ({s['state']})")
    return (f"{what} cannot use port {port} on 127.0.0.1: {how}; "
            f"set {variable} to choose another port")


def main(argv: list[str]) -> int:
    if len(argv) >= 4 and argv[0] == "explain":
        message = describe(int(argv[1]), argv[2], argv[3])
        if message is None:
            return 1
        print(message)
        return 0
    if len(argv) >= 3 and argv[0] == "ours":
        return 0 if ours(int(argv[1]), argv[2:]) else 1
    if len(argv) >= 3 and argv[0] == "runs":
        return 0 if argv[1].isdigit() and runs(int(argv[1]), argv[2:]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
