"""IoT feed schemas (telemetryshape): the sample-inferred pair of feed "32", the fixed
text of feed "57" and the schema file of feeds "66", "67" and "68"."""

import json
import os

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql.types import (LongType, StringType, StructField, StructType, TimestampType)

from standins import iot_sample
from velmora import telemetryshape
from velmora.telemetryshape import iotschema, split_capture_records

BODY = ["DMC", "EventName", "Eventid", "Identifier", "Result_State", "batch_no", "line_no",
        "part_no", "plant", "process_no", "product_family", "station_no", "timestamp", "timezone"]

START = '{"EnqueuedTimeUtc":'

# The project's lake, where the set-up wrote the sample (read before the session's
# fixtures point VELMORA_LAKE_ROOT at a test lake).
SETUP_LAKE = os.environ.get("VELMORA_LAKE_ROOT") or str(
    iot_sample.Path(__file__).resolve().parents[2] / ".local" / "lake")


def test_feed_57_text():
    schema = telemetryshape.iotschema.get_schemas_57(None)
    assert len(schema) == 151
    assert "humidity double," + " " * 13 + "windspeed double" in schema
    assert schema.startswith("timestamp timestamp, deviceId string, temperature double")
    assert schema.endswith("winddirection string, rpm double, angle double")


@pytest.mark.parametrize("text, expected", [
    (START + '1}\r\n' + START + '2}\r\n' + START + '3}',
     [START + '1}', START + '2}', START + '3}']),
    (START + '1}\n' + START + '2}', [START + '1}\n' + START + '2}']),
    (START + '1}', [START + '1}']),
    ('', ['']),
    ('x\r\n' + START + '\r\n' + START, ['x', START, START]),
])
def test_split_capture_records(text, expected):
    assert split_capture_records(text) == expected


def test_generated_sample_has_the_capture_form():
    text = iot_sample.capture_text(count=5)
    records = text.split("\r\n")
    assert len(records) == 5 and all(r.startswith(START) for r in records)
    for r in records:
        assert set(BODY) <= set(json.loads(r)["Body"])


DEFAULT_SAMPLE = "dbfs:/FileStore/iot/iot_sample_capture.json"


@pytest.mark.parametrize("env, in_file, expected", [
    (None, None, DEFAULT_SAMPLE),
    (None, "", DEFAULT_SAMPLE),
    (None, "dbfs:/FileStore/other/", "dbfs:/FileStore/other/"),
    ("file:/tmp/capture.json", "dbfs:/FileStore/other/", "file:/tmp/capture.json"),
])
def test_the_set_up_reads_the_sample_path_setting_as_velmora_does(monkeypatch, tmp_path, env,
                                                                  in_file, expected):
    settings = tmp_path / "settings.json"
    settings.write_text(json.dumps({} if in_file is None else {"iot_sample_path": in_file}))
    monkeypatch.setenv("VELMORA_SETTINGS", str(settings))
    if env is None:
        monkeypatch.delenv("VELMORA_IOT_SAMPLE_PATH", raising=False)
    else:
        monkeypatch.setenv("VELMORA_IOT_SAMPLE_PATH", env)
    assert iot_sample.configured_path() == expected


@pytest.fixture
def sample(lake_root, unique, monkeypatch):
    """A folder of capture files under the test lake, named by the setting."""
    folder = lake_root / "FileStore" / ("iot_" + unique)
    folder.mkdir(parents=True)
    monkeypatch.setenv("VELMORA_IOT_SAMPLE_PATH", "dbfs:/FileStore/iot_{}/".format(unique))
    return folder


def test_feed_32_pair_inferred_from_the_sample(spark, sample):
    iot_sample.write_sample(sample / "a.json", count=6)
    # a second file: its records feed the same inference
    extra = json.loads(iot_sample.capture_text(count=1))
    extra["Body"]["operator"] = "night shift"
    extra["Shift"] = 3
    (sample / "b.json").write_text(json.dumps(extra) + "\r\n" + json.dumps(extra))

    provider = iotschema(spark, "32", "/no/such/schema.json")
    dataset, body = provider.get_iot_schema()
    assert dataset.fields[-1] == StructField("current_timestamp", TimestampType(), False)
    top = [f.name for f in dataset.fields]
    assert top == ["Body", "EnqueuedTimeUtc", "Shift", "SystemProperties", "current_timestamp"]
    assert "operator" in dataset["Body"].dataType.fieldNames()
    assert [f.name for f in body.fields] == BODY
    assert body["Eventid"].dataType == LongType() and body["DMC"].dataType == StringType()

    # the same schemas as reading the texts whole and splitting them on the workers
    texts = spark.sparkContext.wholeTextFiles(os.environ["VELMORA_IOT_SAMPLE_PATH"]).values()
    reference = spark.read.json(texts.flatMap(split_capture_records))
    assert dataset.fields[:-1] == reference.schema.fields
    assert body == reference.select(*["Body." + f for f in BODY]).schema


def test_feed_32_sample_without_a_body_field(spark, sample):
    records = [json.loads(r) for r in iot_sample.capture_text(count=2).split("\r\n")]
    for r in records:
        del r["Body"]["timezone"]
    (sample / "a.json").write_text("\r\n".join(json.dumps(r) for r in records))
    with pytest.raises(AnalysisException):
        iotschema(spark, "32", "x").get_schemas_32()


def test_no_sample_file(spark, monkeypatch, unique):
    monkeypatch.setenv("VELMORA_IOT_SAMPLE_PATH", "dbfs:/FileStore/none_" + unique)
    with pytest.raises(AnalysisException):
        iotschema(spark, "32", "x").get_iot_schema()


def test_schema_file_feeds(spark, tmp_path):
    schema = StructType([StructField("deviceId", StringType()), StructField("speed", LongType())])
    path = tmp_path / "schema.json"
    path.write_text(schema.json())
    answers = [iotschema(spark, fid, str(path)).get_iot_schema() for fid in ("66", "67", "68")]
    assert answers == [schema, schema, schema]
    # a changed file takes effect at the next call
    path.write_text(StructType([StructField("x", StringType())]).json())
    assert iotschema(spark, "67", str(path)).get_iot_schema().fieldNames() == ["x"]


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("not json", ValueError),
    ('{"type": "struct"}', KeyError),
])
def test_schema_file_failures(spark, tmp_path, content, error):
    path = tmp_path / "schema.json"
    if content is not None:
        path.write_text(content)
    provider = iotschema(spark, fnt_id="67", fschema=str(path))  # made without reading
    with pytest.raises(error):
        provider.get_iot_schema()


@pytest.mark.parametrize("fnt_id", [32, " 32", "032", "99", None])
def test_other_ids(spark, fnt_id):
    provider = iotschema(spark, fnt_id, "x")
    assert (provider.spark, provider.sc, provider.fnt_id, provider.fileschema) == \
        (spark, spark.sparkContext, fnt_id, "x")
    with pytest.raises(ValueError, match="fnt_id names no IoT feed"):
        provider.get_iot_schema()


def test_the_set_up_sample_gives_the_feed_32_schemas(spark, monkeypatch):
    # where the set-up wrote it: the setting's path under the project's lake
    written = iot_sample.local_path(iot_sample.configured_path(), SETUP_LAKE)
    assert written.is_file(), "scripts/setup.sh writes the sample capture file"
    monkeypatch.setenv("VELMORA_IOT_SAMPLE_PATH", written.as_uri())
    dataset, body = iotschema(spark, "32", "x").get_iot_schema()
    assert [f.name for f in body.fields] == BODY
    assert dataset.fieldNames()[-1] == "current_timestamp"
