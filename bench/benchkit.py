"""What every benchmark needs: a Spark session of the local platform on the benchmark
lake (.local/bench/lake, kept between runs so generated data is made once), the best
of repeated timings, and a count of Spark's Python workers.

    from benchkit import arguments, bench_session, best, python_workers

    args = arguments(__doc__, argv, repeat=2, show="the run's printed lines", files=4)
    spark, lake, done = bench_session("x-bench", master=args.master)
    seconds, result = best(lambda: df.count(), repeat=2)
    done()
"""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

BENCH_LAKE = REPO / ".local" / "bench" / "lake"


def whole_numbers(text):
    """A comma-separated list of whole numbers ("100000,1000000"), as a tuple."""
    try:
        numbers = tuple(int(part.replace("_", "")) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of whole numbers: {text!r}") from None
    if not numbers or min(numbers) < 1:
        raise argparse.ArgumentTypeError(f"every number must be at least 1: {text!r}")
    return numbers


def arguments(doc, argv=None, *, rows=1_000_000, repeat=None, show=None, **numbers):
    """The parsed options of a benchmark described by `doc` (its first line is the
    description): --rows, one whole-number option per `numbers` (files=4 gives --files),
    --repeat when `repeat` (its default) is given, --master, and --show-output when
    `show` names what it shows. A tuple default makes the option a comma-separated list
    (rows=(100_000, 1_000_000) gives --rows 100000,1000000)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])

    def number_option(name, default):
        if isinstance(default, tuple):
            parser.add_argument(f"--{name}", type=whole_numbers, default=default,
                                help="comma-separated (default %(default)s)")
        else:
            parser.add_argument(f"--{name}", type=int, default=default)

    number_option("rows", rows)
    for name, default in numbers.items():
        number_option(name, default)
    if repeat is not None:
        parser.add_argument("--repeat", type=int, default=repeat,
                            help="timed runs of each side (best is kept)")
    parser.add_argument("--master", default="local[*]",
                        help="Spark master: local[N], or a cluster's spark://HOST:PORT "
                        "(scripts/cluster.sh url) (default %(default)s)")
    if show is not None:
        parser.add_argument("--show-output", action="store_true", help=f"show {show}")
    return parser.parse_args(argv)


def bench_session(app_name, master="local[*]", extra=None):
    """(spark, lake root, done): a session on the benchmark lake with a metastore of
    its own; done() stops the session and removes the metastore."""
    from standins import sparkconf

    BENCH_LAKE.mkdir(parents=True, exist_ok=True)
    metastore = Path(tempfile.mkdtemp(prefix=f"{app_name}-ms-"))
    spark = sparkconf.local_session(app_name, BENCH_LAKE, metastore, master=master,
                                    python=sys.executable,
                                    extra={"spark.driver.memory": "4g", **(extra or {})})

    def done():
        spark.stop()
        shutil.rmtree(metastore, ignore_errors=True)

    return spark, BENCH_LAKE, done


def best(fn, repeat, prepare=None):
    """(shortest time in seconds, result of the last run) of `repeat` runs of fn().
    With `prepare`, each run is fn(prepare()), and prepare's time is not counted."""
    times, result = [], None
    for _ in range(repeat):
        args = () if prepare is None else (prepare(),)
        start = time.perf_counter()
        result = fn(*args)
        times.append(time.perf_counter() - start)
    return min(times), result


def python_workers():
    """The Python worker processes Spark has started below this process."""
    import psutil

    n = 0
    for child in psutil.Process().children(recursive=True):
        try:
            if any("pyspark.daemon" in part or "pyspark.worker" in part for part in child.cmdline()):
                n += 1
        except psutil.Error:
            pass
    return n
