"""Benchmark of groups of many small landed files (csv, JSON, parquet) against Spark's own read of the same files.

Generates (once, kept on the benchmark lake under /Volumes/bench/landed/) the groups
named by --groups, files of --rows rows each:

  * plain-N: N csv files as Python's csv module writes them (RFC 4180), the plain
    groups of csv_quoting_bench (N from --files);
  * escaped: --many files, every one escaping its quotes with a backslash
    ("a \\"b\\" c");
  * windows: --many RFC 4180 files (every value quoted), each holding a quoted Windows
    path ending in a backslash ("C:\\data\\7\\"), which the doubled-quote and the
    backslash readings take alike;
  * mixed: --many files, every tenth escaping its quotes with a backslash;
  * large: one csv file of --large-rows rows;
  * json: --many small JSON documents (an array of --rows objects each, over several
    lines);
  * parquet: one folder of --many parquet part files.

Then, in one Spark session, times for each group (best of --repeat) the project's read
and a count of its rows, beside Spark's own read and count of the same files:

  * csv: csvtxtdatareader(True, ",", spark).fn_readcsv_txt(paths), against
    spark.read.option("header", True).option("multiLine", True).csv(paths);
  * json: the intake (masterdata.fn_readFiles, data_func jsondata_96: the read, the
    lineage columns, the per-file counts, the held rows), against
    spark.read.option("multiLine", True).json(paths);
  * parquet: the intake (data_func fn_read_parquet) of the folder, against
    spark.read.parquet(folder) and the same with option("mergeSchema", "true");
  * with --intake, the plain csv groups through the intake as well.

Every read is checked to hand on every row. The metadata reader and writers are
stand-ins that keep what they get. Prints one line per timing and a table; with
--json-out, writes the times to that file (bench/compare_builds.py runs this benchmark
with two builds in turn and puts their times side by side). Run it with the project's
(or a dev) environment:

    source scripts/common.sh
    PYSPARK_PYTHON=$PWD/.local/venv/bin/python .local/venv/bin/python bench/many_files_bench.py \\
        [--groups plain,escaped,windows,mixed,large,json,parquet] [--files 200,2000] [--many 2000] \\
        [--rows 20] [--large-rows 2000000] [--repeat 2] [--intake] [--json-out times.json]
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import shutil
import sys
import time
from contextlib import redirect_stdout
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchkit import arguments, bench_session, best  # noqa: E402
from csv_quoting_bench import COLUMNS, file_rows, file_text, landed_group  # noqa: E402

GROUPS = ("plain", "escaped", "windows", "mixed", "large", "json", "parquet")


class KeptReports:
    """Stands in for Dbreader and Dbwriters: keeps every report."""

    def __init__(self):
        self.reports = []

    def fn_get_no_columns_new(self, fntid):
        return len(COLUMNS)

    def fn_update_row_cnt_new(self, final_json):
        self.reports.append(("row_cnt", final_json))

    def fn_update_error_row_cnt_new(self, final_json):
        self.reports.append(("summary", final_json))


def windows_path(n: int) -> str:
    return f"C:\\data\\{n}\\"


def kept_group(lake: Path, lake_folder: str, files: int, suffix: str, what: str, write) -> list[str]:
    """The lake paths of `files` files items_NNNNN<suffix> under lake_folder, each written
    by write(n, local path) unless the folder already holds exactly those files."""
    folder = lake / lake_folder.strip("/")
    names = [f"items_{n:05d}{suffix}" for n in range(files)]
    if not folder.exists() or sorted(p.name for p in folder.glob(f"items_*{suffix}")) != names:
        print(f"generating {files} {what} under {folder}", flush=True)
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for n, name in enumerate(names):
            write(n, folder / name)
    return [f"{lake_folder}/{name}" for name in names]


def windows_group(lake: Path, files: int, rows: int) -> list[str]:
    """RFC 4180 files, every value quoted, the first row's note a Windows path."""
    def write(n, local):
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n", quoting=csv.QUOTE_ALL)
        writer.writerow(COLUMNS)
        body = file_rows(n, rows)
        body[0][2] = windows_path(n)
        writer.writerows(body)
        local.write_text(out.getvalue(), encoding="utf-8")

    return kept_group(lake, f"/Volumes/bench/landed/manyfiles-windows-{files}x{rows}", files, ".csv",
                      f"files of {rows} rows", write)


def large_file(lake: Path, rows: int) -> list[str]:
    lake_path = f"/Volumes/bench/landed/manyfiles-large-{rows}/items.csv"
    local = lake / lake_path.strip("/")
    if not local.exists():
        print(f"generating one file of {rows} rows at {local}", flush=True)
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_text(file_text(0, rows, False), encoding="utf-8")
    return [lake_path]


def json_group(lake: Path, files: int, rows: int) -> list[str]:
    def write(n, local):
        doc = [dict(zip(COLUMNS, row)) for row in file_rows(n, rows)]
        local.write_text(json.dumps(doc, indent=2), encoding="utf-8")

    return kept_group(lake, f"/Volumes/bench/landed/manyfiles-json-{files}x{rows}", files, ".json",
                      f"JSON documents of {rows} objects", write)


def parquet_folder(spark, lake: Path, parts: int, rows: int) -> list[str]:
    from pyspark.sql import functions as F

    lake_folder = f"/Volumes/bench/landed/manyfiles-parquet-{parts}x{rows}"
    folder = lake / lake_folder.strip("/")
    if not folder.exists() or len(list(folder.glob("part-*.parquet"))) != parts:
        print(f"generating {parts} parquet part files of {rows} rows under {folder}", flush=True)
        shutil.rmtree(folder, ignore_errors=True)
        i = F.col("id")
        (spark.range(parts * rows)
         .select(i, F.concat(F.lit("item "), (i % 97).cast("string")).alias("item"), (i % 1000 / 8).alias("amount"))
         .repartition(parts).write.parquet(lake_folder))
    return [lake_folder + "/"]


def main(argv=None) -> int:
    extra = argparse.ArgumentParser(add_help=False)
    extra.add_argument("--groups", default=",".join(GROUPS))
    extra.add_argument("--intake", action="store_true")
    extra.add_argument("--json-out")
    own, rest = extra.parse_known_args(argv if argv is not None else sys.argv[1:])
    args = arguments(__doc__, rest, rows=20, files=(200, 2000), many=2000, large_rows=2_000_000, repeat=2,
                     show="the readers' printed lines")
    groups = tuple(own.groups.split(","))
    intake_csv = own.intake
    json_out = own.json_out
    unknown = set(groups) - set(GROUPS)
    if unknown:
        raise SystemExit(f"unknown groups {sorted(unknown)}; known: {', '.join(GROUPS)}")

    spark, lake, done = bench_session("many-files-bench", master=args.master)
    from standins import records
    from velmora.batchintake2 import masterdata
    from velmora.delimfeed import csvtxtdatareader

    quiet = (lambda: redirect_stdout(sys.stdout)) if args.show_output else (lambda: redirect_stdout(io.StringIO()))

    def csv_reader(paths):
        with quiet():
            df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt(paths)
        return df.count()

    def intake(file_type, data_func):
        cfg = records.config_dict(
            file_read_configs=records.file_settings(
                "7", File_Type=file_type, delimiter=",", is_header_present=True, Duplicatecheck_Needed=0,
                data_func=data_func, repartition=None, Expected_Schema=None),
            schema=[records.column_rule("id")],
            deltalake_configs=records.delta_table("sales", "orders"))

        def run(paths):
            reports = KeptReports()
            with quiet():
                m = masterdata(reports, reports, "job-bench", "t-1", cfg, [[f"file-{n}", p] for n, p in enumerate(paths)],
                               "False", spark, None, "job-bench-7")
                df = m.fn_readFiles()
            n = df.count()
            df.unpersist()
            return n
        return run

    def spark_csv(paths):
        return spark.read.option("header", True).option("multiLine", True).csv(paths).count()

    def spark_json(paths):
        return spark.read.option("multiLine", True).json(paths).count()

    def spark_parquet(paths):
        return spark.read.parquet(*paths).count()

    def spark_parquet_merged(paths):
        return spark.read.option("mergeSchema", "true").parquet(*paths).count()

    # (group, sides: [(side, read)], paths, rows expected)
    plan = []
    if "plain" in groups:
        for size in args.files:
            paths, _ = landed_group(lake, "plain", size, args.rows)
            sides = [("velmora", csv_reader)]
            if intake_csv:
                sides.append(("velmora intake", intake("csv", None)))
            plan.append((f"csv plain {size}", sides + [("spark", spark_csv)], paths, size * args.rows))
    if "escaped" in groups:
        paths, _ = landed_group(lake, "escaped", args.many, args.rows)
        plan.append((f"csv escaped {args.many}", [("velmora", csv_reader), ("spark", spark_csv)], paths,
                     args.many * args.rows))
    if "windows" in groups:
        paths = windows_group(lake, args.many, args.rows)
        plan.append((f"csv windows {args.many}", [("velmora", csv_reader), ("spark", spark_csv)], paths,
                     args.many * args.rows))
    if "mixed" in groups:
        paths, _ = landed_group(lake, "mixed", args.many, args.rows)
        plan.append((f"csv mixed {args.many}", [("velmora", csv_reader), ("spark", spark_csv)], paths,
                     args.many * args.rows))
    if "large" in groups:
        paths = large_file(lake, args.large_rows)
        plan.append((f"csv large {args.large_rows}", [("velmora", csv_reader), ("spark", spark_csv)], paths,
                     args.large_rows))
    if "json" in groups:
        paths = json_group(lake, args.many, args.rows)
        plan.append((f"json {args.many}", [("velmora intake", intake("json", "jsondata_96")),
                                           ("spark", spark_json)], paths, args.many * args.rows))
    if "parquet" in groups:
        paths = parquet_folder(spark, lake, args.many, args.rows)
        plan.append((f"parquet {args.many} parts", [("velmora intake", intake("parquet", "fn_read_parquet")),
                                                    ("spark", spark_parquet),
                                                    ("spark mergeSchema", spark_parquet_merged)],
                     paths, args.many * args.rows))

    # warm the JVM and the readers up on a few files
    first_paths = plan[0][2]
    for _side, read in plan[0][1]:
        read(first_paths[:12])

    results = {}
    for group, sides, paths, expected in plan:
        for side, read in sides:
            print(f"timing {side} read of {group} ...", flush=True)
            start = time.perf_counter()
            seconds, n = best(lambda: read(paths), args.repeat)
            print(f"  {seconds:8.2f} s  {n} rows ({time.perf_counter() - start:.0f} s for {args.repeat} runs)",
                  flush=True)
            assert n == expected, f"{side} read {n} rows of {group}, not {expected}"
            results.setdefault(group, {})[side] = seconds

    print()
    print(f"best of {args.repeat}; files of {args.rows} rows")
    print(f"{'group':<24} {'velmora':>10} {'intake':>10} {'spark':>10} {'ratio':>6}")
    for group, times in results.items():
        ours = times.get("velmora", times.get("velmora intake"))
        theirs = times.get("spark mergeSchema", times.get("spark"))
        cell = lambda v: f"{v:.2f} s" if v is not None else "-"  # noqa: E731
        print(f"{group:<24} {cell(times.get('velmora')):>10} {cell(times.get('velmora intake')):>10} "
              f"{cell(theirs):>10} {ours / theirs:>6.1f}")
    if json_out:
        Path(json_out).write_text(json.dumps(results, indent=2))
    done()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
