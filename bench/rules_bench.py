"""Benchmark of the rule engine against a plain Spark read-and-count.

Generates (once, kept under .local/bench/) a csv batch of ten columns in which about
5 % of the rows break one rule each, every rule kind in turn; then, in one Spark
session, times

  * the plain read: the batch read and counted;
  * the validation: the batch read and persisted (as the intake hands it over),
    given its row key, AttributeValidator built with
    all ten rules enabled, fn_getattributesValidation run, and its three results
    counted (as the batch run counts them);

and prints the ratio of the two (and, for scale, the time of a read that parses and
persists every value, as the intake does). Run it with the project's (or a dev) environment:

    .local/venv/bin/python bench/rules_bench.py [--rows 1000000 ...] [--repeat 2]

Several --rows sizes are measured in one session, and a closing table shows each
size's ratio to the read that parses and persists every value, beside its goal. Every
timed run starts with an empty cache (cleared untimed), so that no run is served what
an earlier one left persisted.
"""

from __future__ import annotations

import argparse
import io
import sys
from contextlib import redirect_stdout

from benchkit import bench_session, best, python_workers
from standins import records

RULES = list(records.RULE_ORDER)
COLUMNS = ["name", "code", "note", "day", "email", "ref", "sku", "a", "b", "qty"]
FAIL_EVERY = 20  # one row in twenty breaks a rule: 5 %


def column_rule(name, **values):
    defaults = dict(Expected_Datatype="string", Expected_Precision=0, Expected_Scale=0,
                    Is_Nullable="1", group_no="1")
    return records.column_rule(name, **{**defaults, **values})


def configuration():
    schema = [
        column_rule("name", Is_Nullable="0"),
        column_rule("code", Expected_Length="8"),
        column_rule("note"),
        column_rule("day", Expected_DatetimeFormat="yyyy-MM-dd"),
        column_rule("email", Expected_Regex="^[^@]+@[^@]+$"),
        column_rule("ref", Expected_Length="10"),
        column_rule("sku", Expected_startvalue="SK", Expected_endvalue="X"),
        column_rule("a"), column_rule("b"),
        column_rule("qty", Expected_startrange="1", Expected_endrange="1000"),
    ]
    columns = {"CheckNull": "name", "length": "code", "Datatype": "note", "DateFormatCheck": "day",
               "CheckRegex": "email", "check_value_length": "ref", "Checkuniquerow": "name",
               "Check_required_values": "sku", "CheckColumnCount": "a, b", "check_value_range": "qty"}
    attributes = [records.attribute_rule(r, columns[r], FK_File_Schema_Attribute_Id=str(i),
                                         group_no="1") for i, r in enumerate(RULES)]
    return records.config_dict(
        file_read_configs=records.file_settings("7", Total_columns=10, delimiter=",",
                                                is_header_present=True, File_Type="csv"),
        schema=schema, list_of_attributes=attributes)


def generate(spark, rows: int, target: str) -> None:
    """Ten text columns; row i with i % 20 == 0 breaks rule (i / 20) % 10."""
    from pyspark.sql import functions as F

    i = F.col("id")
    kind = F.when(i % FAIL_EVERY == 0, (i / FAIL_EVERY).cast("long") % 10).otherwise(-1)

    def unless(k, good, bad):
        return F.when(kind == k, bad).otherwise(good)

    df = spark.range(rows).select(
        unless(0, F.concat(F.lit("N"), i.cast("string")), F.lit(None)).alias("name"),
        unless(1, F.concat(F.lit("C"), (i % 1000000).cast("string")), F.lit("TOO-LONG-CODE")).alias("code"),
        unless(2, F.lit("plain note"), F.lit("broken\nnote")).alias("note"),
        unless(3, F.date_format(F.date_add(F.lit("2024-01-01"), (i % 365).cast("int")), "yyyy-MM-dd"),
               F.lit("2024-13-45")).alias("day"),
        unless(4, F.lit("user@example.org"), F.lit("no-at-sign")).alias("email"),
        unless(5, F.lit("REF-0001"), F.lit("R1")).alias("ref"),
        unless(7, F.lit("SK-123-X"), F.lit("ZZ-123-Y")).alias("sku"),
        unless(8, F.lit("3"), F.lit("4")).alias("a"),
        F.lit("7").alias("b"),
        unless(9, (i % 1000 + 1).cast("string"), F.lit("5000")).alias("qty"),
        i,
    )
    # the rows of kind 6 are all alike: the first passes, the others are copies
    df = df.select([F.when(kind == 6, F.lit(good)).otherwise(F.col(c)).alias(c)
                    for c, good in zip(COLUMNS, ["dup", "C1", "plain note", "2024-01-01", "user@example.org",
                                                 "REF-0001", "SK-123-X", "3", "7", "1"])])
    df.repartition(8).write.mode("overwrite").option("header", "true").csv(target)


# The goals of the rule engine, as ratios to the read that parses and persists every
# value of the same file.
GOALS = {100_000: 5, 1_000_000: 3, 10_000_000: 2}


def measure(spark, lake, rows, args, warm):
    """Times the three sides for one batch size; prints them and returns (rows, ratio
    of the validation to the read that parses and persists every value)."""
    from pyspark.sql import functions as F

    from velmora.rulegate import AttributeValidator

    source = f"/Volumes/bench/landed/rules-{rows}"
    if not (lake / source.strip("/") / "_SUCCESS").exists():
        print(f"generating {rows} rows under {lake / source.strip('/')}")
        generate(spark, rows, source)

    def read():
        return (spark.read.option("header", "true").option("multiLine", "true")
                .option("mode", "PERMISSIVE").csv(source))

    def plain():
        return read().count()

    def parsed(_=None):
        # for scale: a read that parses every value, persisted as the intake does
        landed = read().persist()
        return landed.count()

    def validation(_=None):
        # as the batch run hands it over: the intake's rows, persisted, with the row key
        landed = read().persist()
        data = landed.withColumn("id", F.monotonically_increasing_id())
        v = AttributeValidator(config=configuration(), temp_file_name="bench_7",
                               temp_file_path="/Volumes/bench/cache", spark=spark, job_run_id="bench")
        out = io.StringIO()
        with redirect_stdout(out if not args.show_output else sys.stdout):
            bad, good, errors = v.fn_getattributesValidation(data)
        return bad.count(), good.count(), errors.count()

    def cold():
        # Every run starts cold, untimed: what the last run left persisted (the good
        # rows, the tags, the error-reason rows) would serve the same query again.
        spark.catalog.clearCache()

    if warm:
        best(plain, args.repeat)  # warm the JVM up
    t_plain, n = best(plain, args.repeat)
    t_parsed, _ = best(parsed, args.repeat, prepare=cold)
    t_rules, (bad, good, errors) = best(validation, args.repeat, prepare=cold)
    cold()
    workers = python_workers()

    print(f"rows {n}, bad rows {bad}, good rows {good}, error-reason rows {errors} "
          f"({100.0 * bad / max(n, 1):.1f} % failing)")
    print(f"plain read and count: {t_plain:.2f} s")
    print(f"read, validate and count the results: {t_rules:.2f} s")
    print(f"ratio: {t_rules / t_plain:.1f}")
    print(f"(for scale: read, parse and persist every value: {t_parsed:.2f} s; "
          f"ratio to that: {t_rules / t_parsed:.1f})")
    print(f"python workers started: {workers}")
    return rows, t_rules / t_parsed


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--repeat", type=int, default=2, help="timed runs of each side (best is kept)")
    parser.add_argument("--master", default="local[*]")
    parser.add_argument("--show-output", action="store_true", help="show the engine's printed lines")
    args = parser.parse_args(argv)

    spark, lake, done = bench_session("rules-bench", master=args.master)
    spark.conf.set("spark.sql.legacy.timeParserPolicy", "EXCEPTION")  # as the batch run sets it

    summary = []
    for i, rows in enumerate(args.rows):  # the JVM is warmed up once, before the first size
        summary.append(measure(spark, lake, rows, args, warm=i == 0))
    print()
    print("rows        ratio to the read that parses and persists every value   goal")
    for rows, ratio in summary:
        goal = GOALS.get(rows)
        print(f"{rows:<11d} {ratio:<58.1f} {'<= ' + str(goal) if goal else ''}")
    done()
    return 0


if __name__ == "__main__":
    sys.exit(main())
