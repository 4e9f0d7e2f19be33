"""Event Hubs feeds (telemetryfeed): each feed's reader started on events of a local
event hub, the connector's encryption, and convertCase."""

import json
import pickle

import pytest
from pyspark.errors import StreamingQueryException
from pyspark.sql import functions as F
from pyspark.sql.types import DoubleType, LongType, StringType, StructField, StructType

from standins import iot_sample
from standins.eventhubs_local import connection_string
from streams_support import Run, iot_row
from velmora.telemetryfeed import datareader

BODY = ["DMC", "EventName", "Eventid", "Identifier", "Result_State", "batch_no", "line_no",
        "part_no", "plant", "process_no", "product_family", "station_no", "timestamp", "timezone"]
DEVICE = "iothub-connection-device-id"


def hub_for(eventhubs, unique, name):
    row = iot_row("ns-{}.servicebus.windows.net".format(unique), name)
    eventhubs.create(row["connectionString"], name)
    return row


def send(eventhubs, row, bodies, **kw):
    eventhubs.send(row["connectionString"], row["eventhubname"], bodies, **kw)


# ---------------------------------------------------------------- the connector's encryption

def test_connection_string_reaches_the_source_only_encrypted(spark, eventhubs, unique):
    row = hub_for(eventhubs, unique, "enc")
    utils = spark.sparkContext._jvm.org.apache.spark.eventhubs.EventHubsUtils
    encrypted = utils.encrypt(row["connectionString"])
    assert encrypted != row["connectionString"] and "SharedAccessKey" not in encrypted
    assert utils.encrypt(row["connectionString"]) != encrypted  # a fresh IV each time
    # the source refuses the plain form, and its error does not show it
    df = (spark.readStream.format("eventhubs")
          .option("eventhubs.connectionString", row["connectionString"])
          .option("ehName", "enc").load())
    query = df.writeStream.format("memory").queryName("plain_" + unique).start()
    try:
        with pytest.raises(StreamingQueryException) as err:
            query.processAllAvailable()
    finally:
        query.stop()
    assert "EventHubsUtils.encrypt" in str(err.value)
    assert "local-key" not in str(err.value)


# ---------------------------------------------------------------- convertCase

@pytest.mark.parametrize("codes, text", [
    ([], ""),
    ([65, 66], "AB"),
    ([233], "\u00e9"),
    (list("é".encode("utf-8")), "\u00c3\u00a9"),
    (b"\x00\x7f\x80\xff", "\x00\x7f\x80\xff"),
    (bytearray(b"ok"), "ok"),
])
def test_convert_case(codes, text):
    assert datareader.convertCase(codes) == text


@pytest.mark.parametrize("codes, error", [(["a"], TypeError), ([1.5], TypeError),
                                          ([0x110000], ValueError), ([-1], ValueError),
                                          (None, TypeError)])
def test_convert_case_refuses_what_is_no_character_code(codes, error):
    with pytest.raises(error):
        datareader.convertCase(codes)


def test_convert_case_runs_on_the_workers_as_the_native_decoding_does(spark):
    assert pickle.loads(pickle.dumps(datareader.convertCase)) is datareader.convertCase
    convert = F.udf(lambda b: datareader.convertCase(b))
    direct = F.udf(datareader.convertCase, useArrow=False)
    bodies = [(bytes(range(256)),), (b'{"a": "\xc3\xa9"}',), (b"",)]
    df = spark.createDataFrame(bodies, "b binary")
    rows = df.select(convert("b").alias("u"), direct("b").alias("d"),
                     F.decode("b", "ISO-8859-1").alias("n")).collect()
    assert all(r.u == r.d == r.n for r in rows)
    assert rows[0].u == "".join(chr(i) for i in range(256))


# ---------------------------------------------------------------- the feeds

def test_feed_57_device_readings(spark, eventhubs, unique, capsys):
    row = hub_for(eventhubs, unique, "readings")
    reader = datareader(spark, row, "57", "/unused")
    df = reader.streamreader()
    out = capsys.readouterr().out
    assert out.startswith("Printing schema from IOT source  \nroot\n |-- deviceId: string")
    assert out.count("\n |-- ") == 3
    assert df.columns == ["deviceId", "temperature", "humidity"]
    with Run(spark, df, "r57_" + unique) as run:
        send(eventhubs, row, [json.dumps({"deviceId": "d1", "temperature": 21.5, "humidity": 40,
                                          "rpm": 1.0}),
                              b"not json"])
        rows = sorted(run.rows(), key=lambda r: r.deviceId or "")
    assert [tuple(r) for r in rows] == [(None, None, None), ("d1", 21.5, 40.0)]
    assert reader.streamreader() is not df
    assert capsys.readouterr().out.startswith("Printing schema from IOT source  \n")


def test_feeds_66_67_68_take_the_schema_file(spark, eventhubs, unique, tmp_path, capsys):
    schema = StructType([StructField("name", StringType()), StructField("speed", DoubleType()),
                         StructField("count", LongType()), StructField("payload", StringType())])
    path = tmp_path / "schema.json"
    path.write_text(schema.json())
    # an object in a text field is its compact JSON text
    body = json.dumps({"name": "Müller", "speed": 3.5, "count": 7, "other": 1,
                       "payload": {"y": 1990, "m": [1, {"k": None}]}},
                      ensure_ascii=False).encode("utf-8")
    payload = '{"y":1990,"m":[1,{"k":null}]}'
    expected = {"66": ("M\u00c3\u00bcller", 3.5, 7, payload), "67": ("Müller", 3.5, 7, payload),
                "68": ("Müller", 3.5, 7, payload)}
    for fnt_id, want in expected.items():
        row = hub_for(eventhubs, unique, "feed" + fnt_id)
        df = datareader(spark, row, fnt_id, str(path)).streamreader()
        assert df.columns == ["name", "speed", "count", "payload"]
        with Run(spark, df, "r{}_{}".format(fnt_id, unique)) as run:
            send(eventhubs, row, [body])
            assert [tuple(r) for r in run.rows()] == [want], fnt_id
    assert capsys.readouterr().out == ""


@pytest.fixture
def sample(lake_root, unique, monkeypatch):
    folder = lake_root / "FileStore" / ("iot32_" + unique)
    iot_sample.write_sample(folder / "capture.json", count=8)
    monkeypatch.setenv("VELMORA_IOT_SAMPLE_PATH", "dbfs:/FileStore/iot32_{}/capture.json".format(unique))


def test_feed_32_keeps_the_configured_device(spark, eventhubs, unique, sample):
    row = hub_for(eventhubs, unique, "plant")
    row["DeviceId"] = "press-line-01"
    reader = datareader(spark, row, "32", "/unused")
    df = reader.streamreader()
    assert df.columns == BODY
    assert [f.name for f in reader.body_schema.fields] == BODY
    assert df.select("leftpart.DMC").columns == ["DMC"]  # the alias a caller's join may use
    assert reader.dataset_schema.fieldNames()[-1] == "current_timestamp"
    events = [json.loads(r) for r in iot_sample.capture_text(count=3).split("\r\n")]
    with Run(spark, df, "r32_" + unique) as run:
        for device, event in zip(["press-line-01", "PRESS-LINE-01", "press-line-02"], events):
            send(eventhubs, row, [json.dumps(event["Body"])], system_properties={DEVICE: device})
        send(eventhubs, row, [json.dumps(events[2]["Body"])])  # no device id at all
        rows = run.rows()
    assert len(rows) == 1
    assert rows[0].asDict() == {k: events[0]["Body"][k] for k in BODY}

    # the second read infers again and replaces the pair
    first = reader.body_schema
    reader.streamreader()
    assert reader.body_schema == first and reader.body_schema is not first


def test_feed_32_without_device_keeps_nothing(spark, eventhubs, unique, sample):
    row = hub_for(eventhubs, unique, "plant_none")
    df = datareader(spark, row, "32", "/unused").streamreader()  # DeviceId None
    events = [json.loads(r) for r in iot_sample.capture_text(count=1).split("\r\n")]
    with Run(spark, df, "r32n_" + unique) as run:
        send(eventhubs, row, [json.dumps(events[0]["Body"])], system_properties={DEVICE: "press-line-01"})
        assert run.rows() == []


class Answer:
    def __init__(self, value):
        self.value = value

    def get_iot_schema(self):
        return self.value


@pytest.mark.parametrize("answer, message", [
    ((1,), "not enough values to unpack (expected 2, got 1)"),
    ((1, 2, 3), "too many values to unpack (expected 2)"),
])
def test_feed_32_needs_a_pair(spark, answer, message):
    reader = datareader(spark, {}, "32", "x")
    reader.dataset_schema = "kept"
    reader.iot_obj = Answer(answer)
    with pytest.raises(ValueError) as err:
        reader.streamreader()
    assert str(err.value) == message
    assert reader.dataset_schema == "kept"


def test_missing_row_keys(spark, eventhubs, unique, sample):
    row = hub_for(eventhubs, unique, "keys")
    del row["consumergroup"]
    with pytest.raises(KeyError, match="consumergroup"):
        datareader(spark, row, "67", "x").streamreader()
    row = hub_for(eventhubs, unique, "keys")
    del row["DeviceId"]
    with pytest.raises(KeyError, match="DeviceId"):
        datareader(spark, row, "32", "x").streamreader()


@pytest.mark.parametrize("fnt_id", [32, " 32", "032", "99", "", None])
def test_other_ids_return_nothing_and_touch_nothing(spark, fnt_id, capsys):
    reader = datareader(spark, {}, fnt_id, "x")  # an empty row: no option set is built
    reader.iot_obj = None  # nor is the provider asked
    assert reader.streamreader() is None
    assert capsys.readouterr().out == ""


def test_reader_attributes(spark):
    row = {"connectionString": connection_string("n")}
    reader = datareader(spark=spark, iotdata=row, FNT_ID="67", fileschema="/s.json")
    assert reader.iotdata is row and reader.sc is spark.sparkContext
    assert (reader.FNT_ID, reader.fschema) == ("67", "/s.json")
    assert (reader.iot_obj.fnt_id, reader.iot_obj.fileschema) == ("67", "/s.json")
    assert (reader.EVENTHUBS_CONNECTION_STRING, reader.EVENTHUBS_CONSUMER_GROUP,
            reader.READING_ALL_COLUMNS) == ("eventhubs.connectionString",
                                            "eventhubs.consumerGroup", "reading.*")


def test_local_source_layout_and_starting_position(spark, eventhubs, unique):
    row = hub_for(eventhubs, unique, "raw")
    send(eventhubs, row, [b"before", None], properties={"k": "v"}, partition_key="pk",
         system_properties={DEVICE: "d1"})
    utils = spark.sparkContext._jvm.org.apache.spark.eventhubs.EventHubsUtils
    df = (spark.readStream.format("eventhubs")
          .option("eventhubs.connectionString", utils.encrypt(row["connectionString"]))
          .option("ehName", "raw")
          .option("eventhubs.startingPosition", json.dumps({"offset": "-1", "seqNo": -1}))
          .load())
    assert df.columns == ["body", "partition", "offset", "sequenceNumber", "enqueuedTime",
                          "publisher", "partitionKey", "properties", "systemProperties"]
    with Run(spark, df, "raw_" + unique) as run:
        send(eventhubs, row, [b"after"])
        rows = run.rows()
    assert [(r.body, r.sequenceNumber, r.partitionKey) for r in rows] == \
        [(bytearray(b"before"), 0, "pk"), (None, 1, "pk"), (bytearray(b"after"), 2, None)]
    assert rows[0].properties == {"k": "v"}
    assert rows[0].systemProperties[DEVICE] == "d1"
    assert rows[2].systemProperties["x-opt-sequence-number"] == "2"


def test_local_source_refuses_an_unknown_hub(spark, eventhubs, unique):
    row = iot_row("ns-{}.servicebus.windows.net".format(unique), "missing")
    df = datareader(spark, row, "57", "x").streamreader()
    query = df.writeStream.format("memory").queryName("missing_" + unique).start()
    try:
        with pytest.raises(StreamingQueryException, match="'missing' does not exist"):
            query.processAllAvailable()
    finally:
        query.stop()


def source_options(df):
    """The options the "eventhubs" source of an unstarted DataFrame was given."""
    leaf = df._jdf.queryExecution().logical().collectLeaves().head()
    return dict(leaf.extraOptions().asCaseSensitiveMap())


@pytest.mark.parametrize("fnt_id, extra", [
    ("57", {}), ("66", {"rowsPerBatch": "500"}), ("67", {"rowsPerBatch": "500"}),
    ("68", {"rowsPerBatch": "500"}), ("32", {"rowsPerBatch": "10"}),
])
def test_source_options_of_each_feed(spark, tmp_path, sample, fnt_id, extra):
    path = tmp_path / "schema.json"
    path.write_text(StructType([StructField("a", StringType())]).json())
    row = iot_row("ns-opts.servicebus.windows.net", "opts", device_id="d", consumergroup="cg1")
    df = datareader(spark, row, fnt_id, str(path)).streamreader()
    options = source_options(df)
    encrypted = options.pop("eventhubs.connectionString")
    assert options == dict({"ehName": "opts", "eventhubs.consumerGroup": "cg1"}, **extra)
    assert encrypted != row["connectionString"]
    utils = spark.sparkContext._jvm.org.apache.spark.eventhubs.EventHubsUtils
    assert utils.decrypt(encrypted) == row["connectionString"]
