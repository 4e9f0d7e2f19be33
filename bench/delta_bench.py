"""Benchmark of the Delta loader's MERGE against a plain Delta append of the same rows.

In one Spark session on the benchmark lake (bench/benchkit.py), in a folder of its own
removed at the end, builds a Silver table of ROWS rows and a batch of ROWS incoming rows with the same
keys, of which 10 % differ in a tracked column; the batch is stored as parquet first so
every timed side reads the same stored rows. Then times

  * the plain append: the batch appended to an empty Delta table of the same columns
    (format "delta", mode "append", saveAsTable);
  * the upsert: DeltaTableLoad(...).table_load() with a MERGE load type (the plain
    upsert by the key column), the statistics read included;
  * with --type2 also the type-2 history MERGE (the template's history setting on),
    which closes the 10 % changed versions and inserts their new ones;

each on a fresh copy of the table, and prints each time with its ratio to the append.
Then times the refusal of one long text on its way into a decimal column (an append of
one row to a table of columns "item bigint, amount decimal(10,2)"), at each length of
--long-texts: a run of blanks and a letter (a text that does not convert) and a run of
blanks before 1.234 (one that converts to another value); each load must fail with
the loader's refusal, and nothing is written. With --long-texts-only the MERGE sides
are left out.

    .local/venv/bin/python bench/delta_bench.py [--rows 1000000] [--repeat 1] [--type2]
        [--long-texts 100000,1000000] [--long-texts-only]
"""

from __future__ import annotations

import argparse
import io
import shutil
import sys
import time
import uuid
from contextlib import redirect_stdout
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from benchkit import bench_session, best, whole_numbers  # noqa: E402
from standins import records  # noqa: E402

TABLE_COLUMNS = ("cust bigint, name string, city string, amount double, start_date timestamp, "
                 "end_date timestamp, current_status int")
CHANGED_EVERY = 10  # one incoming row in ten differs from the table: 10 %


def config(table, history):
    return records.config_dict(
        file_read_configs=records.file_settings("901", SCD_Enabled="1" if history else None),
        deltalake_configs=records.delta_table("bench", table, KeyColumns="cust",
                                              DbLoadType="merge", SCD_Column="city"),
        dqf_needed=records.dqf_flags(Duplicatecheck_Needed=False))


def load_config(table):
    return records.config_dict(
        file_read_configs=records.file_settings("902"),
        deltalake_configs=records.delta_table("bench", table, DbLoadType="append"),
        dqf_needed=records.dqf_flags(Duplicatecheck_Needed=False))


def time_long_text_refusals(spark, work, lengths):
    """Prints the time the loader takes to refuse one long text into a decimal column,
    for each length and each kind of text."""
    from pyspark.sql import functions as F
    from velmora.lakesink import DeltaTableLoad

    table_config = load_config("long_texts")
    name = records.silver_table(table_config)
    location = f"{work}/silver/long-texts"
    spark.sql(f"DROP TABLE IF EXISTS {name}")
    spark.sql(f"CREATE TABLE {name} (item bigint, amount decimal(10,2)) USING delta "
              f"LOCATION '{location}'")
    kinds = [("blanks and a letter", "x", "does not convert to the type decimal(10,2)"),
             ("blanks before 1.234", "1.234", "would be stored as '1.23'")]

    def refuse(n, label, tail, refusal):
        """Seconds the loader takes to refuse the text of n blanks and `tail`."""
        rows = spark.createDataFrame([(1, " " * n + tail)], "item bigint, amount string") \
            .withColumn("id", F.lit(1)) \
            .withColumn("Source_file", F.lit("dbfs:/Volumes/bench/landed/long.csv")) \
            .withColumn("Tracking_Id", F.lit("bench"))
        start = time.perf_counter()
        try:
            with redirect_stdout(io.StringIO()):
                DeltaTableLoad(table_config, location, rows, spark).table_load()
        except ValueError as err:
            if refusal not in str(err):
                raise
        else:
            raise AssertionError(f"a text of {n} {label} was loaded")
        return time.perf_counter() - start

    for kind in kinds:  # warm-up: the first load plans and compiles what the others reuse
        refuse(10, *kind)
    for n in lengths:
        for kind in kinds:
            print(f"refusal of one text of {n:>9} {kind[0]}: {refuse(n, *kind):8.2f} s")
    assert spark.table(name).count() == 0
    spark.sql(f"DROP TABLE IF EXISTS {name}")


def time_merges(spark, work, args):
    """Times the plain append, the upsert and (with --type2) the type-2 MERGE."""
    from pyspark.sql import functions as F
    from velmora.lakesink import DeltaTableLoad

    n = args.rows
    base = spark.range(n).select(
        F.col("id").alias("cust"), F.concat(F.lit("name-"), F.col("id")).alias("name"),
        F.concat(F.lit("city-"), (F.col("id") % 1000)).alias("city"),
        (F.col("id") * 1.5).alias("amount"))
    seed = f"{work}/seed"
    base.withColumn("start_date", F.current_timestamp()) \
        .withColumn("end_date", F.lit(None).cast("timestamp")) \
        .withColumn("current_status", F.lit(1)) \
        .write.format("delta").mode("overwrite").save(seed)

    incoming_path = f"{work}/incoming"
    changed = (F.col("cust") % CHANGED_EVERY) == 0
    base.withColumn("city", F.when(changed, F.concat(F.col("city"), F.lit("-moved")))
                    .otherwise(F.col("city"))) \
        .withColumn("id", F.col("cust")) \
        .withColumn("Source_file", F.lit("dbfs:/Volumes/bench/landed/batch.csv")) \
        .withColumn("Tracking_Id", F.lit("bench")) \
        .write.mode("overwrite").parquet(incoming_path)
    incoming = spark.read.parquet(incoming_path)

    appended = f"{records.SILVER_SCHEMA}.bench_append"
    merged = records.silver_table(config("merged", False))

    def fresh_table(name, with_rows):
        spark.sql(f"DROP TABLE IF EXISTS {name}")
        location = f"{work}/silver/{name.rpartition('.')[2]}-{time.monotonic_ns()}"
        spark.sql(f"CREATE TABLE {name} ({TABLE_COLUMNS}) USING delta LOCATION '{location}'")
        if with_rows:
            spark.read.format("delta").load(seed).write.format("delta").mode("append") \
                .saveAsTable(name)
        return location

    def append(_):
        incoming.select("cust", "name", "city", "amount") \
            .write.format("delta").mode("append").saveAsTable(appended)

    def merge(history):
        def run(location):
            with redirect_stdout(io.StringIO()):
                DeltaTableLoad(config("merged", history), location, incoming, spark).table_load()
        return run

    def timed(run, prepare):
        return best(run, args.repeat, prepare=prepare)[0]

    t_append = timed(append, lambda: fresh_table(appended, False))
    t_merge = timed(merge(False), lambda: fresh_table(merged, True))
    print(f"rows: {n} merged into {n} ({100 // CHANGED_EVERY} % changed)")
    print(f"plain Delta append:      {t_append:8.2f} s")
    print(f"upsert MERGE (loader):   {t_merge:8.2f} s   ratio to append: {t_merge / t_append:.2f}")
    if args.type2:
        t_type2 = timed(merge(True), lambda: fresh_table(merged, True))
        print(f"type-2 MERGE (loader):   {t_type2:8.2f} s   ratio to append: {t_type2 / t_append:.2f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=1, help="timed runs of each side (best is kept)")
    parser.add_argument("--type2", action="store_true", help="also time the type-2 history MERGE")
    parser.add_argument("--master", default="local[*]")
    parser.add_argument("--long-texts", type=whole_numbers, default=(100_000, 1_000_000),
                        help="lengths of the refused texts, comma-separated (default %(default)s)")
    parser.add_argument("--long-texts-only", action="store_true",
                        help="time only the refusals of long texts")
    args = parser.parse_args(argv)

    spark, lake, done = bench_session("delta-bench", master=args.master)
    work = f"/Volumes/bench/delta-{uuid.uuid4().hex[:8]}"
    spark.sql(f"CREATE SCHEMA IF NOT EXISTS {records.SILVER_SCHEMA}")

    if not args.long_texts_only:
        time_merges(spark, work, args)
    time_long_text_refusals(spark, work, args.long_texts)

    done()
    shutil.rmtree(lake / work.lstrip("/"), ignore_errors=True)


if __name__ == "__main__":
    main()
