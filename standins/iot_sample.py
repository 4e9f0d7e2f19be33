"""The sample capture file of the IoT production feed (template "32").

On the workspace the IoT hub captures its messages to storage; one such capture file is
the sample from which the feed's schemas are inferred (the setting ``iot_sample_path``).
This module makes a file of the same form, with events of a made-up press line:

- one JSON object per message, beginning with ``{"EnqueuedTimeUtc":``;
- messages separated by CR LF;
- each message's ``Body`` an object with the production fields of the feed.

    python standins/iot_sample.py [--lake-root DIR] [--path URI] [--count N]

writes the file where the setting points (a "dbfs:" URI, resolved under the lake root;
the setting is read through the installed velmora, so its default lives in one place);
the set-up runs it after building the package. As a library, :func:`capture_text` gives the text and
:func:`write_sample` writes it anywhere.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

RECORD_START = '{"EnqueuedTimeUtc":'
SEPARATOR = "\r\n"

BODY_FIELDS = ("DMC", "EventName", "Eventid", "Identifier", "Result_State", "batch_no", "line_no",
               "part_no", "plant", "process_no", "product_family", "station_no", "timestamp",
               "timezone")


def body(i: int, when: datetime, rng: random.Random) -> dict:
    """The production fields of one event (more than the feed selects)."""
    station = 1 + i % 6
    return {
        "DMC": "DMC{:010d}".format(rng.randrange(10**9, 10**10)),
        "EventName": rng.choice(["PartProcessed", "PartRejected", "StationCycle"]),
        "Eventid": 1000 + i,
        "Identifier": "ST{:02d}-{:05d}".format(station, i),
        "Result_State": rng.choice(["OK", "OK", "OK", "NOK"]),
        "batch_no": "B{:06d}".format(2400 + i // 10),
        "line_no": 3,
        "part_no": "P-{:04d}".format(rng.randrange(1, 40)),
        "plant": "Plant-01",
        "process_no": 10 * station,
        "product_family": rng.choice(["housing", "bracket"]),
        "station_no": station,
        "timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z",
        "timezone": "UTC",
        "cycle_time_ms": rng.randrange(800, 2400),
    }


def capture_record(i: int, device_id: str, when: datetime, rng: random.Random) -> str:
    enqueued = when + timedelta(milliseconds=rng.randrange(5, 400))
    record = {
        "EnqueuedTimeUtc": enqueued.strftime("%Y-%m-%dT%H:%M:%S.%f") + "0Z",
        "Properties": {},
        "SystemProperties": {
            "connectionDeviceId": device_id,
            "connectionAuthMethod": json.dumps({"scope": "device", "type": "sas",
                                                "issuer": "iothub", "acceptingIpFilterRule": None}),
            "connectionDeviceGenerationId": "638{:015d}".format(rng.randrange(10**14, 10**15)),
            "contentType": "application/json",
            "contentEncoding": "utf-8",
            "enqueuedTime": enqueued.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z",
        },
        "Body": body(i, when, rng),
    }
    text = json.dumps(record, separators=(",", ":"))
    assert text.startswith(RECORD_START)
    return text


def capture_text(count: int = 24, device_id: str = "press-line-01", seed: int = 32) -> str:
    """COUNT capture records separated by CR LF (the same text for the same arguments)."""
    rng = random.Random(seed)
    start = datetime(2026, 1, 5, 6, 0, tzinfo=timezone.utc)
    return SEPARATOR.join(capture_record(i, device_id, start + timedelta(seconds=7 * i), rng)
                          for i in range(count))


def local_path(uri: str, lake_root: os.PathLike | str) -> Path:
    """The local file behind a "dbfs:" URI (or a plain local path)."""
    if uri.startswith("dbfs:"):
        rest = uri[len("dbfs:"):].lstrip("/")
        return Path(lake_root) / rest
    if uri.startswith("file:"):
        return Path(uri[len("file:"):])
    return Path(uri)


def configured_path() -> str:
    """The setting iot_sample_path as velmora reads it (environment, settings file,
    default); an empty value counts as none."""
    from velmora._settings import setting, setting_default

    return setting("iot_sample_path") or setting_default("iot_sample_path")


def write_sample(target: os.PathLike | str, **options) -> Path:
    path = Path(target)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name("." + path.name + ".tmp")
    tmp.write_bytes(capture_text(**options).encode("utf-8"))
    os.replace(tmp, path)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Write the IoT feed's sample capture file.")
    parser.add_argument("--lake-root", default=os.environ.get("VELMORA_LAKE_ROOT"),
                        help="local folder behind dbfs:/ (default: $VELMORA_LAKE_ROOT)")
    parser.add_argument("--path", default=None, help="where to write (default: the setting)")
    parser.add_argument("--count", type=int, default=24, help="number of records")
    args = parser.parse_args(argv)
    uri = args.path or configured_path()
    if uri.startswith("dbfs:") and not args.lake_root:
        parser.error("a dbfs: path needs --lake-root or VELMORA_LAKE_ROOT")
    written = write_sample(local_path(uri, args.lake_root or "."), count=args.count)
    print("wrote {} ({})".format(written, uri))
    return 0


if __name__ == "__main__":
    sys.exit(main())
