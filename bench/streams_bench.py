"""Benchmark of the body conversions of the Event Hubs feeds and of the Kafka parsing.

In one Spark session on the benchmark lake (bench/benchkit.py), in a folder of its own
removed at the end, builds ROWS event bodies (JSON objects as bytes, some with characters beyond ASCII),
stores them as parquet so every side reads the same stored rows, and times

  * feed "66" as the reader shapes it: Spark's ISO-8859-1 decoding of the body, then
    from_json;
  * the same through a per-row user-defined function over datareader.convertCase (what
    the feed did before), then from_json: same rows, checked;
  * the Kafka parsing as the reader does it: a per-row function over message_record
    (velmora.topicfeed) of four columns, the message text and its topic, partition and
    offset (which name a message that makes no row), into the feed record;
  * Spark's own from_json of the same texts into the same record, for scale (it differs
    from message_record on text that is not one JSON object, which must fail the
    micro-batch, so the reader keeps the function): same rows, checked;

each a full pass (a noop write), and prints each time with its ratio to the first.

    source scripts/common.sh && .local/venv/bin/python bench/streams_bench.py [--rows 500000]
"""

from __future__ import annotations

import argparse
import json
import random
import shutil
import sys
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from benchkit import bench_session, best  # noqa: E402


def bodies(n):
    rng = random.Random(66)
    names = ["Müller", "Øster", "plain", "Zoë", "ascii-only"]
    for i in range(n):
        record = {"DOB": "19{:02d}-01-01".format(i % 100), "firstname": rng.choice(names),
                  "randomdata": rng.randrange(10**12), "iseligible": i % 3 == 0,
                  "email": "user{}@example.org".format(i)}
        yield (json.dumps(record, ensure_ascii=False).encode("utf-8"),)


def timed(label, df, results):
    seconds, _ = best(lambda: df.write.format("noop").mode("overwrite").save(), repeat=1)
    results.append((label, seconds))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=500_000)
    args = parser.parse_args(argv)

    from pyspark.sql import functions as F

    spark, lake, done = bench_session("streams-bench", master="local[2]")
    work = f"/bench/streams-{uuid.uuid4().hex[:8]}"
    try:
        from velmora.telemetryfeed import datareader
        from velmora.topicfeed import message_record
        from velmora.topicshape import kafkaschema

        record = kafkaschema(spark, "172").get_kafka_schema()
        spark.createDataFrame(bodies(args.rows), "Body binary").write.parquet(f"{work}/bodies")
        src = spark.read.parquet(f"{work}/bodies")

        native = src.select(F.from_json(F.decode("Body", "ISO-8859-1"), record).alias("r")).select("r.*")
        convert = F.udf(datareader.convertCase, useArrow=False)
        per_row = src.select(F.from_json(convert("Body"), record).alias("r")).select("r.*")
        assert native.exceptAll(per_row).isEmpty() and per_row.exceptAll(native).isEmpty()

        # the columns the reader hands on: the value as text and the message's place
        # (Kafka's own types: topic string, partition int, offset long)
        text = src.select(F.col("Body").cast("string").alias("value"),
                          F.lit("bench").alias("topic"),
                          (F.monotonically_increasing_id() % 3).cast("int").alias("partition"),
                          F.monotonically_increasing_id().alias("offset"))
        parse = F.udf(message_record, record, useArrow=False)
        kafka_udf = text.select(parse("value", "topic", "partition", "offset").alias("data")).select("data.*")
        kafka_native = text.select(F.from_json("value", record).alias("data")).select("data.*")
        assert kafka_native.exceptAll(kafka_udf).isEmpty() and kafka_udf.exceptAll(kafka_native).isEmpty()

        results = []
        timed("warm-up", native, [])  # JIT and first-job costs stay out of the figures
        timed("feed 66: ISO-8859-1 decoding (the reader)", native, results)
        timed("feed 66: per-row convertCase", per_row, results)
        timed("Kafka: per-row message_record (the reader)", kafka_udf, results)
        timed("Kafka: from_json, for scale", kafka_native, results)
        base = results[0][1]
        print("{} rows".format(args.rows))
        for label, seconds in results:
            print("  {:<45} {:8.2f} s  x{:.2f}".format(label, seconds, seconds / base))
    finally:
        done()
        shutil.rmtree(lake / work.lstrip("/"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
