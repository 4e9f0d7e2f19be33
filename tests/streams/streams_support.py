"""Helpers of the stream ingestion tests."""

import json

from standins.eventhubs_local import connection_string


def iot_row(namespace, hub, device_id=None, **extra):
    """An iotdata row of the metadata database for a local event hub."""
    row = {
        "fnt_id": "0",
        "connectionString": connection_string(namespace),
        "eventhubname": hub,
        "consumergroup": "$Default",
        "checkpointlocation": None,
        "maxBytesPerTrigger": None,
        "load_type": None,
        "DeviceId": device_id,
        "queryname": None,
    }
    row.update(extra)
    return row


class Run:
    """A started memory-sink query over an unstarted streaming DataFrame."""

    def __init__(self, spark, df, name):
        self.spark = spark
        self.name = name
        self.query = df.writeStream.format("memory").queryName(name).start()
        self.query.processAllAvailable()

    def rows(self):
        self.query.processAllAvailable()
        return self.spark.table(self.name).collect()

    def stop(self):
        self.query.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def produce(spark, bootstrap, topic, values):
    """Sends each value (text, or None for a message without a value) to the topic."""
    _send(spark.createDataFrame([(v,) for v in values], "value string"), bootstrap, topic)


def _send(df, bootstrap, topic):
    # one partition, so the messages reach the topic in this order
    (df.coalesce(1).write.format("kafka").option("kafka.bootstrap.servers", bootstrap)
       .option("topic", topic).save())


def dumps(obj):
    return json.dumps(obj)


def create_topic(spark, bootstrap, topic, partitions):
    """Makes the topic with this many partitions (the broker makes one for a new name)."""
    jvm = spark._jvm
    props = jvm.java.util.Properties()
    props.put("bootstrap.servers", bootstrap)
    admin = jvm.org.apache.kafka.clients.admin.AdminClient.create(props)
    try:
        topic_spec = jvm.org.apache.kafka.clients.admin.NewTopic(
            topic, jvm.java.util.Optional.of(partitions), jvm.java.util.Optional.empty())
        admin.createTopics(jvm.java.util.List.of(topic_spec)).all().get()
    finally:
        admin.close()


def produce_at(spark, bootstrap, topic, messages):
    """Sends each (partition, value) pair to that partition of the topic, in this order
    within each partition (a value None is a message without a value; a text goes as its
    UTF-8 bytes, bytes as they are)."""
    rows = [(p, v.encode("utf-8") if isinstance(v, str) else v) for p, v in messages]
    _send(spark.createDataFrame(rows, "partition int, value binary"), bootstrap, topic)
