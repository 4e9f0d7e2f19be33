"""Benchmark of the intake against a plain Spark read-and-count of the same files.

Generates (once, kept under .local/bench/) one million csv rows in 20 landed files;
then, in one Spark session, times

  * the plain read: spark.read.csv(...).count() of the 20 files;
  * the intake: masterdata.fn_readFiles over the same 20 files as one template group
    (the read with inferred types, the lineage columns, the per-file row counts, the
    held rows), and a count of the rows it hands on, as the batch run's first action;

and prints the ratio of the two (and, for scale, the time of the plain read with the
reader's own options: inferred types, header line, multi-line values). The metadata
reader and writers are stand-ins that keep what they get, so the database plays no
part in the times. Run it with the project's (or a dev) environment:

    .local/venv/bin/python bench/intake_bench.py [--rows 1000000] [--files 20] [--repeat 2]
"""

from __future__ import annotations

import io
import shutil
import sys
from contextlib import redirect_stdout
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from benchkit import arguments, bench_session, best  # noqa: E402
from standins import records  # noqa: E402


class KeptReports:
    """Stands in for Dbreader and Dbwriters: keeps every report."""

    def __init__(self):
        self.reports = []

    def fn_get_no_columns_new(self, fntid):
        return 6

    def fn_update_row_cnt_new(self, final_json):
        self.reports.append(("row_cnt", final_json))

    def fn_update_error_row_cnt_new(self, final_json):
        self.reports.append(("summary", final_json))


def generate(spark, rows: int, files: int, folder: Path, lake_folder: str) -> list[str]:
    """`files` csv files of rows/files rows each: six columns, one quoted with a comma."""
    from pyspark.sql import functions as F

    i = F.col("id")
    df = spark.range(rows).select(
        i.alias("order_id"),
        F.concat(F.lit("C"), (i % 5000).cast("string")).alias("customer"),
        F.concat(F.lit("Street "), (i % 97).cast("string"), F.lit(", Town")).alias("address"),
        (i % 1000 / 10).alias("amount"),
        F.date_format(F.date_add(F.lit("2024-01-01"), (i % 365).cast("int")), "yyyy-MM-dd").alias("day"),
        (i % 7 == 0).alias("flag"),
    )
    staging = lake_folder + "_staging"
    df.repartition(files).write.mode("overwrite").option("header", "true").csv(staging)
    staged = sorted((folder.parent / (folder.name + "_staging")).glob("part-*.csv"))
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for n, part in enumerate(staged):
        target = folder / f"orders_{n:02d}.csv"
        shutil.move(str(part), target)
        paths.append(f"{lake_folder}/{target.name}")
    shutil.rmtree(folder.parent / (folder.name + "_staging"), ignore_errors=True)
    return paths


def main(argv=None) -> int:
    args = arguments(__doc__, argv, files=20, repeat=2, show="the intake's printed lines")

    spark, lake, done = bench_session("intake-bench", master=args.master)

    from velmora.batchintake2 import masterdata

    lake_folder = f"/Volumes/bench/landed/intake-{args.rows}-{args.files}"
    folder = lake / lake_folder.strip("/")
    paths = sorted(f"{lake_folder}/{p.name}" for p in folder.glob("orders_*.csv")) if folder.exists() else []
    if len(paths) != args.files:
        print(f"generating {args.rows} rows in {args.files} files under {folder}")
        shutil.rmtree(folder, ignore_errors=True)
        paths = generate(spark, args.rows, args.files, folder, lake_folder)

    cfg = records.config_dict(
        file_read_configs=records.file_settings(
            "7", File_Type="csv", delimiter=",", is_header_present=True, Duplicatecheck_Needed=0),
        schema=[records.column_rule("order_id"), records.column_rule("amount")],
        deltalake_configs=records.delta_table("sales", "orders"))
    pending = [[f"file-{n}", p] for n, p in enumerate(paths)]

    def plain():
        return spark.read.csv(paths, header=True).count()

    def plain_with_reader_options():
        return spark.read.csv(paths, header=True, inferSchema=True, multiLine=True).count()

    def intake():
        reports = KeptReports()
        out = io.StringIO()
        with redirect_stdout(out if not args.show_output else sys.stdout):
            m = masterdata(reports, reports, "job-bench", "t-1", cfg, pending, "False", spark,
                           None, "job-bench-7")
            df = m.fn_readFiles()
        n = df.count()
        counted = sum(r["row_cnt"] for kind, payload in reports.reports if kind == "row_cnt"
                      for r in payload)
        df.unpersist()
        return n, counted

    best(plain, args.repeat)  # warm the JVM up
    t_plain, n = best(plain, args.repeat)
    t_options, _ = best(plain_with_reader_options, args.repeat)
    t_intake, (handed_on, counted) = best(intake, args.repeat)

    print(f"rows {n} in {len(paths)} files; the intake handed on {handed_on} rows, "
          f"per-file counts add up to {counted}")
    print(f"plain read and count: {t_plain:.2f} s")
    print(f"intake (fn_readFiles) and count: {t_intake:.2f} s")
    print(f"ratio: {t_intake / t_plain:.1f}")
    print(f"(for scale: plain read with the reader's options (inferred types, multi-line): "
          f"{t_options:.2f} s; ratio to that: {t_intake / t_options:.1f})")
    done()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
