"""A sender for the local event hubs that the "eventhubs" source of the local platform
reads (standins/jvm/src/dev/velmora/standins/eventhubs).

A hub is the folder ``<root>/<namespace>/<hub>``; the namespace is the host of the
connection string's Endpoint. Each :meth:`LocalEventHubs.send` writes one batch file of
events (one JSON object a line) under a temporary name and renames it, so a reader never
sees half a batch. The root is the session setting "spark.velmora.eventhubs.root", else
"_eventhubs" under the lake root.

    hubs = LocalEventHubs(root)
    hubs.create(conn_str, "telemetry")
    hubs.send(conn_str, "telemetry", [b'{"deviceId": "d1"}'],
              system_properties={"iothub-connection-device-id": "d1"})
"""

from __future__ import annotations

import base64
import json
import os
import time
import uuid
from pathlib import Path
from typing import Iterable, Mapping

ROOT_SETTING = "spark.velmora.eventhubs.root"


def namespace_of(connection_string: str) -> str:
    """The host of the connection string's Endpoint ("sb://NS.servicebus.windows.net/")."""
    for part in connection_string.split(";"):
        key, _, value = part.partition("=")
        if key.strip().lower() == "endpoint":
            host = value.strip().split("://", 1)[-1]
            return host.split("/", 1)[0]
    raise ValueError("the connection string has no Endpoint")


def connection_string(namespace: str, hub: str | None = None, key_name: str = "listen",
                      key: str = "local-key") -> str:
    """A connection string of the service's form for a local namespace."""
    text = "Endpoint=sb://{}/;SharedAccessKeyName={};SharedAccessKey={}".format(namespace, key_name, key)
    if hub:
        text += ";EntityPath=" + hub
    return text


class LocalEventHubs:
    def __init__(self, root: os.PathLike | str):
        self.root = Path(root)

    def folder(self, conn_str: str, hub: str) -> Path:
        ns = namespace_of(conn_str)
        for name in (ns, hub):
            if not name or "/" in name or "\\" in name or name in (".", ".."):
                raise ValueError("not a valid namespace or event hub name: {!r}".format(name))
        return self.root / ns / hub

    def create(self, conn_str: str, hub: str) -> Path:
        path = self.folder(conn_str, hub)
        path.mkdir(parents=True, exist_ok=True)
        return path

    def send(self, conn_str: str, hub: str, bodies: Iterable[bytes | str | None], *,
             properties: Mapping[str, str] | None = None,
             system_properties: Mapping[str, str] | None = None,
             partition_key: str | None = None) -> int:
        """Appends one batch of events (bodies as bytes; text is sent as UTF-8) and
        returns the number sent. Every event of the batch gets the same properties."""
        path = self.create(conn_str, hub)
        now = int(time.time() * 1000)
        lines = []
        for body in bodies:
            if isinstance(body, str):
                body = body.encode("utf-8")
            event = {
                "body": None if body is None else base64.b64encode(body).decode("ascii"),
                "enqueuedTime": now,
                "partitionKey": partition_key,
                "properties": dict(properties or {}),
                "systemProperties": dict(system_properties or {}),
            }
            lines.append(json.dumps(event))
        if not lines:
            return 0
        name = "{:020d}-{}.jsonl".format(time.time_ns(), uuid.uuid4().hex[:8])
        tmp = path / ("." + name + ".tmp")
        tmp.write_text("\n".join(lines) + "\n", encoding="utf-8")
        os.replace(tmp, path / name)
        return len(lines)
