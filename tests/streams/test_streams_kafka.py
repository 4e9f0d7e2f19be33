"""Kafka feeds: the feed record (topicshape) and the reader (topicfeed) on the local
broker, messages produced and read back through started queries."""

import pickle

import pytest
from pyspark.errors import StreamingQueryException
from pyspark.sql import functions as F
from pyspark.sql.types import BooleanType, LongType, StringType, StructField, StructType

from streams_support import Run, dumps, produce
from velmora.topicfeed import datareader, str_to_dict
from velmora.topicshape import kafkaschema

FIELDS = ["DOB", "address", "currency_code", "date_time", "email", "firstname", "iseligible",
          "job", "lastname", "phoneno", "randomdata", "ssn", "state", "website"]

RECORD = StructType([StructField(n, {"iseligible": BooleanType(), "randomdata": LongType()}
                                 .get(n, StringType()), True) for n in FIELDS])


def meta(bootstrap, topic, **extra):
    row = {"kafka_id": "1", "bootstrap": bootstrap, "subscribe": topic,
           "startingOffsets": "earliest", "fnt_id": "999", "checkPointLocation": "/mnt/x",
           "load_type": "stream"}
    row.update(extra)
    return row


# ---------------------------------------------------------------- the record

def test_record_of_both_feeds_and_none_otherwise(spark):
    a = kafkaschema(spark, "172").get_kafka_schema()
    b = kafkaschema(spark, "215").get_kafka_schema()
    assert a == b == RECORD
    assert a is not b
    assert [f.name for f in a.fields] == FIELDS
    for other in ("32", "", 172, "172 "):
        assert kafkaschema(spark, other).get_kafka_schema() is None
    # the named variants answer the record whatever the id
    provider = kafkaschema(spark, "32")
    assert provider.get_schemas_172() == provider.get_schemas_215() == RECORD
    assert (provider.spark, provider.sc, provider.fnt_id) == (spark, spark.sparkContext, "32")
    first = provider.get_schemas_172()
    first.fields.pop()
    assert provider.get_schemas_172() == RECORD


# ---------------------------------------------------------------- the parsing function

def test_str_to_dict_pickles_and_runs_on_the_workers(spark):
    assert pickle.loads(pickle.dumps(str_to_dict)) is str_to_dict
    assert str_to_dict('{"a": [1, null]}') == {"a": [1, None]}
    parse = F.udf(str_to_dict, "struct<a:string,b:bigint>", useArrow=False)
    df = spark.createDataFrame([('{"a": "x", "b": 2}',), ('{"b": 3, "z": 1}',)], "v string")
    rows = df.select(parse("v").alias("d")).select("d.*").collect()
    assert [tuple(r) for r in rows] == [("x", 2), (None, 3)]


# ---------------------------------------------------------------- the reader

# Each message and the fields of its row (the others null): what the README's table of
# messages says, all read by one query per feed.
MESSAGES = [
    # a member the record lacks is dropped; a field without a member is null
    (dumps({"DOB": "2001-01-01", "unknown_member": 5}), {"DOB": "2001-01-01"}),
    # names match with their letter case
    (dumps({"dob": "lower case is another member"}), {}),
    ("null", {}),
    # an object or an array in a text field is its compact JSON text, at any depth
    ('{"email": "a", "DOB": {"y": 1990, "m": [1, 2]}, "address": ["x", {"k": null}]}',
     {"email": "a", "DOB": '{"y":1990,"m":[1,2]}', "address": '["x",{"k":null}]'}),
    (r'{"job": {"a": {"b": [{"c": "\u00e9\n\"\\ \ud83d\ude00", "d": [true, false, 1.5e300]}]}},'
     r' "state": {}, "website": [], "ssn": [[[]]], "iseligible": {"x": 1}, "randomdata": [1]}',
     {"job": r'{"a":{"b":[{"c":"é\n\"\\ \uD83D\uDE00","d":[true,false,1.5E300]}]}}',
      "state": "{}", "website": "[]", "ssn": "[[[]]]"}),
    # numbers and literals in a text field: their text as Spark writes them
    ('{"DOB": 1e20, "address": 0.1, "email": false, "job": 12, "state": -0.0}',
     {"DOB": "1.0E20", "address": "0.1", "email": "false", "job": "12", "state": "-0.0"}),
    # of a key given twice the last wins
    ('{"email": "first", "email": "last"}', {"email": "last"}),
    # a text or number in a boolean or integer field, or an integer beyond 64 bits: null
    ('{"iseligible": "true", "randomdata": "5"}', {}),
    ('{"iseligible": 1, "randomdata": 1.5}', {}),
    ('{"randomdata": 9223372036854775808, "DOB": "x"}', {"DOB": "x"}),
    ('{"randomdata": -9223372036854775808}', {"randomdata": -9223372036854775808}),
    # NaN and the infinities, which JSON lacks, are read
    ('{"DOB": NaN, "address": Infinity, "email": -Infinity, "randomdata": NaN}',
     {"DOB": "NaN", "address": "Infinity", "email": "-Infinity"}),
]


@pytest.mark.parametrize("fnt_id", ["172", "215"])
def test_reader_shapes_messages_into_the_record(spark, kafka_bootstrap, unique, fnt_id, capsys):
    topic = "feed{}_{}".format(fnt_id, unique)
    full = {"DOB": "1990-02-03", "address": "1 Main St", "currency_code": "EUR",
            "date_time": "2026-01-05 06:00:00", "email": "a@example.org", "firstname": "Ada",
            "iseligible": True, "job": "engineer", "lastname": "L", "phoneno": "+1 555",
            "randomdata": 9007199254740993, "ssn": "000-00-0000", "state": "WA",
            "website": "https://example.org"}
    produce(spark, kafka_bootstrap, topic, [m for m, _ in MESSAGES] + [dumps(full)])
    reader = datareader(spark, meta(kafka_bootstrap, topic), fnt_id)
    df = reader.streamreader()
    assert df.isStreaming and df.schema == RECORD
    with Run(spark, df, "kafka_" + unique) as run:
        rows = [r.asDict() for r in run.rows()]
    assert capsys.readouterr().out == ""
    expected = [dict(dict.fromkeys(FIELDS), **fields) for _, fields in MESSAGES] + [full]
    assert sorted(rows, key=repr) == sorted(expected, key=repr)


def test_reader_attributes_and_variant_two(spark, kafka_bootstrap):
    row = meta(kafka_bootstrap, "t")
    reader = datareader(spark=spark, kafka_meta=row, FNT_ID="215")
    assert reader.kafka_meta is row and reader.sc is spark.sparkContext
    assert reader.kafka_obj.fnt_id == "215"
    assert reader.kafkadatareader_2().schema == reader.kafkadatareader_1().schema == RECORD


@pytest.mark.parametrize("fnt_id", [172, "172 ", "32", None, "2150"])
def test_other_ids_raise_and_print_nothing(spark, kafka_bootstrap, fnt_id, capsys):
    reader = datareader(spark, meta(kafka_bootstrap, "t"), fnt_id)
    with pytest.raises(ValueError, match="FNT_ID names no Kafka feed"):
        reader.streamreader()
    assert capsys.readouterr().out == ""


def test_missing_keys_and_no_row(spark, kafka_bootstrap):
    row = meta(kafka_bootstrap, "t")
    del row["startingOffsets"]
    with pytest.raises(KeyError, match="startingOffsets"):
        datareader(spark, row, "172").streamreader()
    with pytest.raises(LookupError):
        datareader(spark, None, "172").streamreader()
    with pytest.raises(TypeError, match="no Kafka record"):
        datareader(spark, meta(kafka_bootstrap, "t"), "99").kafkadatareader_1()


@pytest.mark.parametrize("bad", ["not json", None, "5"])
def test_a_message_that_is_no_json_object_fails_the_query(spark, kafka_bootstrap, unique, bad):
    topic = "bad_" + unique
    produce(spark, kafka_bootstrap, topic, [bad])
    df = datareader(spark, meta(kafka_bootstrap, topic), "172").streamreader()
    query = df.writeStream.format("memory").queryName("bad_" + unique).start()
    try:
        with pytest.raises(StreamingQueryException):
            query.processAllAvailable()
    finally:
        query.stop()


def test_the_source_gets_exactly_three_options(spark, kafka_bootstrap):
    row = meta(kafka_bootstrap, "a,b", startingOffsets="latest", fnt_id="215")
    df = datareader(spark, row, "172").streamreader()
    leaf = df._jdf.queryExecution().logical().collectLeaves().head()
    assert dict(leaf.extraOptions().asCaseSensitiveMap()) == {
        "kafka.bootstrap.servers": kafka_bootstrap, "subscribe": "a,b", "startingOffsets": "latest"}
