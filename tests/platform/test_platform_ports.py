"""The local platform's ports: defaults that no client connection of the machine can be
holding; a port counts as taken exactly when the service's own bind would fail there;
a start that cannot have its port says which port, what holds it and which variable
chooses another, and one that failed says where the service's log is; only a service
of this checkout is taken for one of ours."""

import os
import socket
import subprocess
from pathlib import Path

import pytest

import ports_support

ROOT = ports_support.ROOT

# Worker N of the local cluster takes the worker port and web UI port plus N-1 (two workers).
PORT_VARIABLES = {
    "VELMORA_PG_PORT": 1, "VELMORA_IDP_PORT": 1, "VELMORA_PUSH_PORT": 1,
    "VELMORA_KAFKA_PORT": 1, "VELMORA_KAFKA_CONTROLLER_PORT": 1,
    "VELMORA_SPARK_MASTER_PORT": 1, "VELMORA_SPARK_MASTER_UI_PORT": 1,
    "VELMORA_SPARK_WORKER_PORT": 2, "VELMORA_SPARK_WORKER_UI_PORT": 2,
}


def default_ports():
    """The defaults of scripts/common.sh, read in an environment that sets none."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
    script = 'source scripts/common.sh && for v in "$@"; do echo "$v=${!v}"; done'
    out = subprocess.run(["bash", "-c", script, "ports", *PORT_VARIABLES], cwd=ROOT, env=env,
                         capture_output=True, text=True, check=True).stdout
    return {k: int(v) for k, v in (line.split("=", 1) for line in out.split())}


def ephemeral_range():
    text = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
    return int(text[0]), int(text[1])


def test_default_ports_lie_outside_the_ephemeral_range():
    from standins import localstate, pushpoint

    low, high = ephemeral_range()
    defaults = default_ports()
    assert set(defaults) == set(PORT_VARIABLES)
    used = [port + i for variable, port in defaults.items() for i in range(PORT_VARIABLES[variable])]
    inside = sorted(p for p in used if low <= p <= high)
    assert not inside, f"default ports {inside} lie in the ephemeral range {low}-{high}"
    assert len(set(used)) == len(used), "two services share a default port"
    # The Python side of the platform has the same defaults.
    assert (localstate.DEFAULT_PG_PORT, localstate.DEFAULT_IDP_PORT, pushpoint.DEFAULT_PORT) == (
        defaults["VELMORA_PG_PORT"], defaults["VELMORA_IDP_PORT"], defaults["VELMORA_PUSH_PORT"])


def kafka_up():
    port = int(os.environ.get("VELMORA_KAFKA_PORT", default_ports()["VELMORA_KAFKA_PORT"]))
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.mark.parametrize("how", ["listener", "connection"])
def test_a_start_names_the_port_that_is_taken(how):
    """A port held by another program: by a listener, or as the local end of a client
    connection (the way a set-up's own connection once took the broker's port)."""
    broker_was_up = kafka_up()
    with socket.create_server(("127.0.0.1", 0)) as server:
        held = server.getsockname()[1]
        client = None
        if how == "connection":
            # Another listener, and a connection to it whose local port is `held`.
            target = server
            held_socket = socket.socket()
            held_socket.bind(("127.0.0.1", 0))
            held = held_socket.getsockname()[1]
            held_socket.connect(target.getsockname())
            client = held_socket
        try:
            env = dict(os.environ, VELMORA_KAFKA_PORT=str(held))
            done = subprocess.run(["bash", "scripts/kafka.sh", "start"], cwd=ROOT, env=env,
                                  capture_output=True, text=True, timeout=120)
        finally:
            if client is not None:
                client.close()
    assert done.returncode == 1, done.stderr
    message = done.stderr.strip().splitlines()[-1]
    assert f"port {held}" in message
    assert f"process {os.getpid()}" in message
    assert "set VELMORA_KAFKA_PORT to choose another port" in message
    assert ("listens on it" if how == "listener" else "local end of a connection") in message
    # The platform's own broker was left as it was.
    assert kafka_up() == broker_was_up


# How a service of this checkout is told from any other program: the markers that
# scripts/platform.sh, kafka.sh, cluster.sh and metadb.sh look for ({root}: this
# checkout), on a pid file's process and on the process that answers on a port.
SERVICES = {
    "identity": {"what": "the identity endpoint", "variable": "VELMORA_IDP_PORT",
                 "pid": ["{root}/standins/identity.py"], "answer": "{root}/standins/identity.py"},
    "pushpoint": {"what": "the push endpoint", "variable": "VELMORA_PUSH_PORT",
                  "pid": ["{root}/standins/pushpoint.py"], "answer": "{root}/standins/pushpoint.py"},
    "kafka": {"what": "the Kafka broker", "variable": "VELMORA_KAFKA_PORT",
              "pid": ["kafka.Kafka", "{root}/.local/kafka/config/server.properties"],
              "answer": "{root}/.local/kafka/config/server.properties"},
    "master": {"pid": ["org.apache.spark.deploy.master.Master", "{root}/.local/cluster/conf"]},
    "worker": {"pid": ["org.apache.spark.deploy.worker.Worker", "{root}/.local/cluster/conf"]},
    "postgres": {"pid": ["{root}/.local/pg/data"]},
}


def markers(service, key="pid"):
    found = SERVICES[service][key]
    return [m.format(root=ROOT) for m in ([found] if isinstance(found, str) else found)]


@pytest.mark.parametrize("kind, refused, says", [
    ("listener", True, ["process {pid} (", ") listens on it;"]),
    ("client end of a live connection", True,
     ["process {pid} (", ") uses it as the local end of a connection to 127.0.0.1:"]),
    # What a stopped metadata database leaves behind while a notebook keeps its session.
    ("closed server end (FIN_WAIT2)", False, None),
    ("closed server end (TIME_WAIT)", False, None),
    # A client made without SO_REUSEADDR keeps the port from every bind for a minute.
    ("closed client end (TIME_WAIT)", True,
     ["a closed connection to 127.0.0.1:", "(TIME_WAIT, for up to a minute)"]),
    ("listener on ::1 alone", False, None),
])
def test_a_port_is_refused_exactly_when_the_services_bind_would_fail(kind, refused, says):
    if kind.endswith("::1 alone") and not ports_support.ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    with ports_support.port_in_state(kind) as port:
        done = ports_support.common(
            'require_free_port "$1" VELMORA_PG_PORT "the metadata database" && echo free', str(port))
    if not refused:
        assert (done.returncode, done.stdout, done.stderr) == (0, "free\n", "")
        return
    assert done.returncode == 1 and done.stdout == ""
    message = done.stderr.strip().splitlines()[-1]
    assert message.startswith(f"[velmora] the metadata database cannot use port {port} on 127.0.0.1: ")
    assert message.endswith("; set VELMORA_PG_PORT to choose another port")
    for part in says:
        assert part.format(pid=os.getpid()) in message


@pytest.mark.parametrize("service, script, args, ours", [
    # Another checkout's copy (whose path even ends with this checkout's own path).
    ("pushpoint", "{elsewhere}/standins/pushpoint.py", ["--port", "0"], False),
    # A program run as standins/pushpoint.py from a folder of its own.
    ("pushpoint", "standins/pushpoint.py", ["--port", "0"], False),
    ("identity", "{elsewhere}/standins/identity.py", [], False),
    ("kafka", "fake.py", ["kafka.Kafka", "{elsewhere}/.local/kafka/config/server.properties"], False),
    ("kafka", "fake.py", ["--config={root}/.local/kafka/config/server.properties"], False),
    # The file of this checkout as a whole argument.
    ("pushpoint", "fake.py", ["{root}/standins/pushpoint.py", "--port", "0"], True),
    ("kafka", "fake.py", ["kafka.Kafka", "{root}/.local/kafka/config/server.properties"], True),
])
def test_only_a_service_of_this_checkout_answers_for_ours(tmp_path, service, script, args, ours):
    """A start that finds its port answered goes on as if its service were up only when
    the program answering is this checkout's service; any other is refused, named."""
    what, variable = SERVICES[service]["what"], SERVICES[service]["variable"]
    names = {"root": ROOT, "elsewhere": tmp_path / ROOT.relative_to("/")}
    script, args = script.format(**names), [a.format(**names) for a in args]
    with ports_support.fake_process(script, *args, cwd=tmp_path) as fake:
        done = ports_support.common('service_answers "$@" && echo ours', str(fake.port),
                                    markers(service, "answer")[0], variable, what)
    if ours:
        assert (done.returncode, done.stdout) == (0, "ours\n"), done.stderr
        return
    assert done.returncode == 1 and done.stdout == "", done.stderr
    assert done.stderr.strip().splitlines()[-1].startswith(
        f"[velmora] {what} cannot use port {fake.port} on 127.0.0.1: process {fake.pid} (")
    assert done.stderr.strip().endswith(f"listens on it; set {variable} to choose another port")


@pytest.mark.parametrize("service, args, ours", [
    ("identity", ["{elsewhere}/standins/identity.py", "--port", "28443"], False),
    ("identity", ["{root}/standins/identity.py", "--port", "28443"], True),
    ("kafka", ["kafka.Kafka", "{elsewhere}/.local/kafka/config/server.properties"], False),
    ("kafka", ["kafka.tools.StorageTool", "{root}/.local/kafka/config/server.properties"], False),
    ("kafka", ["kafka.Kafka", "{root}/.local/kafka/config/server.properties"], True),
    ("master", ["-cp", "{elsewhere}/.local/cluster/conf:/opt/spark/jars/*",
                "org.apache.spark.deploy.master.Master"], False),
    ("master", ["-cp", "{root}/.local/cluster/conf:/opt/spark/jars/*",
                "org.apache.spark.deploy.worker.Worker"], False),
    ("master", ["-cp", "{root}/.local/cluster/conf:/opt/spark/jars/*",
                "org.apache.spark.deploy.master.Master"], True),
    ("worker", ["-cp", "{root}/.local/cluster/conf/:/opt/spark/jars/*",
                "org.apache.spark.deploy.worker.Worker", "--work-dir", "/tmp"], True),
    ("postgres", ["-D", "{elsewhere}/.local/pg/data"], False),
    ("postgres", ["-D", "{root}/.local/pg/data"], True),
])
def test_a_pid_file_leads_only_to_a_service_of_this_checkout(tmp_path, service, args, ours):
    """A pid file outlives its process, and another process may take its number: the
    scripts stop or restart the process only while it is their service."""
    names = {"root": ROOT, "elsewhere": tmp_path / ROOT.relative_to("/")}
    with ports_support.fake_process("fake.py", *[a.format(**names) for a in args],
                                    cwd=tmp_path) as fake:
        pidfile = ports_support.pid_file(tmp_path, fake.pid)
        done = ports_support.common('pid_of "$@"', str(pidfile), *markers(service))
    if ours:
        assert (done.returncode, done.stdout) == (0, f"{fake.pid}\n"), done.stderr
    else:
        assert (done.returncode, done.stdout) == (1, ""), done.stderr


@pytest.mark.parametrize("service, variable", [
    ("identity", "VELMORA_IDP_PORT"), ("pushpoint", "VELMORA_PUSH_PORT"), ("kafka", "VELMORA_KAFKA_PORT")])
def test_the_running_platform_is_taken_for_ours(service, variable):
    """The platform's own services, as the scripts started them, are recognised (read
    only: nothing is started or stopped)."""
    port = str(os.environ.get(variable) or default_ports()[variable])
    pidfile = ROOT / ".local" / "run" / f"{service}.pid"
    if not pidfile.is_file() or ports_support.common('port_up "$1"', port).returncode:
        pytest.skip(f"the platform's {service} is not running")
    answers = ports_support.common('service_answers "$@" && echo ours', port,
                                   markers(service, "answer")[0], variable, SERVICES[service]["what"])
    assert (answers.returncode, answers.stdout) == (0, "ours\n"), answers.stderr
    found = ports_support.common('pid_of "$@"', str(pidfile), *markers(service))
    assert (found.returncode, found.stdout) == (0, pidfile.read_text().strip() + "\n"), found.stderr


@pytest.mark.parametrize("kind, blamed", [
    ("closed server end (FIN_WAIT2)", False),
    ("closed server end (TIME_WAIT)", False),
    ("listener", True),
])
def test_a_failed_start_names_its_log(kind, blamed):
    """After a start that failed, the last word is where the service's log is; a port
    is blamed only when the service's bind would fail on it now."""
    log = str(ROOT / ".local" / "run" / "pushpoint.log")
    with ports_support.port_in_state(kind) as port:
        done = ports_support.common('start_failed "the push endpoint" "$1" "$2" VELMORA_PUSH_PORT',
                                    log, str(port))
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 0 and lines[-1] == f"[velmora] the push endpoint did not start; see {log}"
    if blamed:
        assert len(lines) == 2
        assert lines[0].startswith(f"[velmora] the push endpoint cannot use port {port} on 127.0.0.1: "
                                   f"process {os.getpid()} (")
        assert lines[0].endswith("listens on it; set VELMORA_PUSH_PORT to choose another port")
    else:
        assert lines[:-1] == []
