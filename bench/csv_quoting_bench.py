"""Benchmark of how the csv reader picks, file by file, between doubled quotes and backslash escapes.

Generates (once, kept on the benchmark lake under /Volumes/bench/landed/) for every
size of --files a group of that many small landed csv files of --rows rows each,
written by Python's csv module (doubled quotes inside quoted values, commas inside
quoted values), in two variants:

  * plain: every file as the csv module writes it (RFC 4180);
  * mixed: the same, but every tenth file (10 %) written with backslash-escaped quotes
    ("24\\" x 36\\", white", "a \\"b\\" c"), as a writer that escapes quotes that way
    does;
  * escaped: every file written that way, so that each is parsed on the driver (the
    reader's most costly case, in time and in the driver's heap).

Then, in one Spark session, for every size times (best of --repeat)

  * csvtxtdatareader(True, ",", spark).fn_readcsv_txt(paths) and a count of its rows,
    on the plain group, the mixed group (sizes of --mixed only) and the escaped group
    (sizes of --escaped only), with the most the driver's heap held during the read
    (sampled every 50 ms; garbage not yet collected included, so it shows a pile-up
    only when it nears the heap's size);
  * for scale, Spark's own read of the plain group:
    spark.read.option("header", True).option("multiLine", True).csv(paths).count();

and prints the times, the ratio mixed/plain, and the Spark jobs each read ran with the
tasks among them that failed (from the status tracker, jobs before and after each
read). Every row the reader read is checked against the values written (ids, and the
texts of the files of both kinds), so the benchmark fails on a misread. Run it with
the project's (or a dev) environment:

    source scripts/common.sh
    PYSPARK_PYTHON=$PWD/.local/venv/bin/python .local/venv/bin/python bench/csv_quoting_bench.py \\
        [--files 200,2000] [--mixed 200,2000] [--escaped 300] [--rows 20] [--repeat 2]
"""

from __future__ import annotations

import csv
import io
import random
import shutil
import sys
import threading
import time
from contextlib import redirect_stdout
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from benchkit import arguments, bench_session, best  # noqa: E402

COLUMNS = ["id", "item", "note", "amount"]
ESCAPED_EVERY = 10  # in the mixed group, every tenth file escapes quotes with a backslash


def file_rows(n: int, rows: int) -> list[list]:
    """The rows of file `n`: the same whichever way the file is written. Ids run across
    the files of a group, so a row names the file it came from."""
    rng = random.Random(n)
    out = []
    for r in range(rows):
        k = rng.randrange(1, 100)
        item = rng.choice([
            f"Sign {k}: {k}\" x {2 * k}\", white",   # quotes and a comma
            f"a \"b{k}\" c",                          # a quoted word
            f"Street {k}, Town",                      # a comma only
            f"plain {k}",                             # nothing to quote
        ])
        note = rng.choice(["", "ok", f"{k}\"", "x, y", "say \"hi\""])
        out.append([n * rows + r, item, note, f"{k * 1.25:.2f}"])
    return out


def escaped(value) -> str:
    """A value as a writer escaping quotes with a backslash writes it: quoted when it holds
    a quote or the separator."""
    text = str(value)
    if '"' in text or "," in text:
        return '"' + text.replace('"', '\\"') + '"'
    return text


def file_text(n: int, rows: int, backslash: bool) -> str:
    if backslash:
        lines = [",".join(COLUMNS)] + [",".join(escaped(v) for v in row) for row in file_rows(n, rows)]
        return "\n".join(lines) + "\n"
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)
    writer.writerows(file_rows(n, rows))
    return out.getvalue()


def landed_group(lake: Path, kind: str, files: int, rows: int) -> tuple[list[str], set[int]]:
    """(lake paths, the numbers of the files escaping quotes with a backslash) of one group,
    written unless the lake already holds it."""
    lake_folder = f"/Volumes/bench/landed/csvquoting-{kind}-{files}x{rows}"
    folder = lake / lake_folder.strip("/")
    names = [f"items_{n:05d}.csv" for n in range(files)]
    backslash = {n for n in range(files) if kind == "escaped" or (kind == "mixed" and n % ESCAPED_EVERY == 0)}
    if not folder.exists() or sorted(p.name for p in folder.glob("items_*.csv")) != names:
        print(f"generating {files} files of {rows} rows under {folder}")
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for n, name in enumerate(names):
            (folder / name).write_text(file_text(n, rows, n in backslash), encoding="utf-8")
    return [f"{lake_folder}/{name}" for name in names], backslash


def check_rows(df, files: int, rows: int, backslash: set[int]) -> None:
    """Every row read holds the values written: ids, texts (by file of each kind)."""
    expected = {row[0]: (row[1], row[2]) for n in range(files) for row in file_rows(n, rows)}
    got = {}
    for r in df.select("id", "item", "note").collect():
        assert r["id"] not in got, f"id {r['id']} read twice"
        got[r["id"]] = (r["item"], r["note"] if r["note"] is not None else "")
    assert set(got) == set(expected), \
        f"{len(set(expected) - set(got))} ids missing, {len(set(got) - set(expected))} ids not written"
    for kind, numbers in (("backslash", backslash), ("doubled-quote", set(range(files)) - backslash)):
        wrong = [i for n in numbers for i in range(n * rows, (n + 1) * rows) if got[i] != expected[i]]
        assert not wrong, (f"{len(wrong)} rows of the {kind} files misread, "
                           f"e.g. id {wrong[0]}: {got[wrong[0]]!r} written as {expected[wrong[0]]!r}")


class SparkJobs:
    """The Spark jobs run between start() and stop(), and their failed tasks, from the
    status tracker (the jobs of no job group, before and after)."""

    def __init__(self, spark):
        self.sc = spark.sparkContext
        self.tracker = self.sc.statusTracker()
        self.before = set()

    def settle(self):
        # The status tracker learns of jobs through the listener bus, which runs behind.
        try:
            self.sc._jsc.sc().listenerBus().waitUntilEmpty()
        except Exception:
            deadline = time.monotonic() + 10
            while self.tracker.getActiveJobsIds() and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(1)

    def start(self):
        self.settle()
        self.before = set(self.tracker.getJobIdsForGroup())

    def stop(self) -> tuple[int, int, int]:
        """(jobs, failed jobs, failed tasks) since start()."""
        self.settle()
        jobs = set(self.tracker.getJobIdsForGroup()) - self.before
        failed_jobs = failed_tasks = 0
        for j in jobs:
            info = self.tracker.getJobInfo(j)
            if info is None:
                continue
            failed_jobs += info.status == "FAILED"
            for s in info.stageIds:
                stage = self.tracker.getStageInfo(s)
                failed_tasks += stage.numFailedTasks if stage is not None else 0
        return len(jobs), failed_jobs, failed_tasks


class HeapPeak:
    """The most the driver JVM's heap held (used, garbage included, in MB) while a block
    ran, sampled."""

    def __init__(self, spark):
        self.runtime = spark.sparkContext._jvm.java.lang.Runtime.getRuntime()
        self.peak = 0

    def __enter__(self):
        self.peak, self.running = 0, True

        def sample():
            while self.running:
                used = (self.runtime.totalMemory() - self.runtime.freeMemory()) >> 20
                self.peak = max(self.peak, used)
                time.sleep(0.05)

        self.thread = threading.Thread(target=sample, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


def main(argv=None) -> int:
    args = arguments(__doc__, argv, rows=20, files=(200, 2000), mixed=(200, 2000), escaped=(300,), repeat=2,
                     show="the reader's printed lines")

    # Keep the status of every job and stage of the run (the mixed reads may run many).
    spark, lake, done = bench_session("csv-quoting-bench", master=args.master,
                                      extra={"spark.ui.retainedJobs": "100000",
                                             "spark.ui.retainedStages": "100000"})

    from velmora.delimfeed import csvtxtdatareader

    reader = csvtxtdatareader(True, ",", spark)
    jobs = SparkJobs(spark)

    def velmora_read(paths):
        out = io.StringIO()
        with redirect_stdout(out if not args.show_output else sys.stdout):
            df = reader.fn_readcsv_txt(paths)
        return df, df.count()

    def spark_read(paths):
        return None, spark.read.option("header", True).option("multiLine", True).csv(paths).count()

    def timed(read, paths):
        """(best time, rows, the last run's frame, jobs a run, failed jobs, failed tasks,
        the driver's heap peak in MB)."""
        jobs.start()
        with HeapPeak(spark) as heap:
            seconds, (df, n) = best(lambda: read(paths), args.repeat)
        n_jobs, failed_jobs, failed_tasks = jobs.stop()
        return seconds, n, df, n_jobs / args.repeat, failed_jobs, failed_tasks, heap.peak

    sizes = sorted(set(args.files) | set(args.mixed) | set(args.escaped))
    groups = {}
    for size in sizes:
        if size in args.files:
            groups["plain", size] = landed_group(lake, "plain", size, args.rows)
        if size in args.mixed:
            groups["mixed", size] = landed_group(lake, "mixed", size, args.rows)
        if size in args.escaped:
            groups["escaped", size] = landed_group(lake, "escaped", size, args.rows)

    # warm the JVM and the reader up on a few files of each kind (the first mixed ones)
    warm_paths = next(paths for (kind, _size), (paths, _) in groups.items() if kind != "plain")
    for read in (spark_read, velmora_read):
        read(warm_paths[:ESCAPED_EVERY + 1])

    results = {}
    for (kind, size), (paths, backslash) in groups.items():
        sides = [("velmora", velmora_read)] + ([("spark", spark_read)] if kind == "plain" else [])
        for side, read in sides:
            print(f"timing {side} read of the {kind} group of {size} files ...", flush=True)
            seconds, n, df, n_jobs, failed_jobs, failed_tasks, heap = timed(read, paths)
            print(f"  {seconds:8.2f} s  {n} rows, {n_jobs:g} Spark jobs a run; over the {args.repeat} runs "
                  f"{failed_jobs} failed jobs, {failed_tasks} failed tasks; driver heap at most {heap} MB",
                  flush=True)
            assert n == size * args.rows, f"{side} read {n} rows of {size * args.rows}"
            if df is not None:
                check_rows(df, size, args.rows, backslash)
            results[side, kind, size] = seconds

    print()
    print(f"files of {args.rows} rows; best of {args.repeat}; mixed: every {ESCAPED_EVERY}th file "
          f"escapes quotes with a backslash")
    print(f"{'files':>6}  {'velmora plain':>14}  {'velmora mixed':>14}  {'mixed/plain':>11}  "
          f"{'spark plain':>12}  {'plain/spark':>11}  {'velmora escaped':>16}")
    for size in sizes:
        plain = results.get(("velmora", "plain", size))
        mixed = results.get(("velmora", "mixed", size))
        escaped_all = results.get(("velmora", "escaped", size))
        spark_plain = results.get(("spark", "plain", size))

        def cell(v, width, fmt="{:.2f} s"):
            return f"{fmt.format(v) if v is not None else '-':>{width}}"

        print(f"{size:>6}  {cell(plain, 14)}  {cell(mixed, 14)}  "
              f"{cell(mixed / plain if plain and mixed else None, 11, '{:.1f}')}  {cell(spark_plain, 12)}  "
              f"{cell(plain / spark_plain if plain and spark_plain else None, 11, '{:.1f}')}  "
              f"{cell(escaped_all, 16)}")
    done()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
