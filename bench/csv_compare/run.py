r"""Reads the corpus with one build of velmora's csv/txt reader and dumps what it read.

    source scripts/common.sh
    PYSPARK_PYTHON=<venv>/bin/python PYSPARK_DRIVER_PYTHON=<venv>/bin/python \
        <venv>/bin/python bench/csv_compare/run.py --build NAME [--jobs 4]
        [--only NAME ...] [--skip-singles] [--skip-groups] [--redo-groups] [--resume]

(bench/csv_compare/run.sh does this for several builds, then runs compare.py.) The build
is the velmora installed in the python that runs this script; the corpus is the one
gen.py wrote under .local/csv-compare/ of this checkout. Every file of the manifest is
read alone (several at once, --jobs threads of one session; not the files of many-file
groups nor those inside the corpus's folders) and every group of the manifest in one
call (one at a time, timed; a group of folders gives its own paths, folders among them).
--only takes names of reads or files, or patterns of them ('group:folder_*'). For each
read it stores: success or the exception (class, first line of its text), the columns
and dtypes, and per file (input_file_name; a file in a folder by its path under the
corpus) all rows with their values as JSON values. Output:
.local/csv-compare/results/NAME.json, and the rows of the large files in
.local/csv-compare/results/NAME-rows/<unit>.jsonl.

An older commit's build gets a venv of its own, made as scripts/dev-venv.sh makes one
but installing a worktree of that commit (from the checkout's root):

    git worktree add ../velmora-old <commit> && python3 -m venv .local/venv-old
    .local/venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' > \
      "$(.local/venv-old/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/velmora-main-env.pth"
    .local/venv-old/bin/python -m pip install -q --no-build-isolation --no-deps -C build-dir=$PWD/build/old \
      -C cmake.define.VELMORA_SUBSYSTEMS="metadata;rules;lake;intake" ../velmora-old

then `bash bench/csv_compare/run.sh old=.local/venv-old/bin/python new=.local/venv/bin/python`
(`git worktree remove ../velmora-old` afterwards). The harness (this script, standins/)
always comes from this checkout.
"""

import argparse
import datetime
import decimal
import fnmatch
import io
import json
import math
import os
import re
import sys
import threading
import time
import traceback
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
STATE = REPO / ".local" / "csv-compare"
LAKE = STATE / "lake"
MANIFEST = STATE / "corpus" / "manifest.json"
RESULTS = STATE / "results"
# where the corpus's files lie in the lake (gen.py's REL)
CORPUS_MARK = "/Volumes/tolvane_dev/bronze/corpus/"
# a build's name is part of file names
BUILD_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")


class Quiet(io.TextIOBase):
    def write(self, s):
        return len(s)


def canon(v):
    if v is None or isinstance(v, (str, bool, int)):
        return v
    if isinstance(v, float):
        if math.isnan(v):
            return {"float": "NaN"}
        if math.isinf(v):
            return {"float": "inf" if v > 0 else "-inf"}
        return v
    if isinstance(v, decimal.Decimal):
        return {"decimal": str(v)}
    if isinstance(v, datetime.datetime):
        return {"timestamp": v.isoformat(sep=" ")}
    if isinstance(v, datetime.date):
        return {"date": v.isoformat()}
    return {"other": repr(v)}


def first_line(e):
    text = str(e).strip()
    line = text.splitlines()[0] if text else ""
    # a Java failure: its innermost cause's first line too
    java = getattr(e, "java_exception", None)
    if java is not None and "ValueError" not in type(e).__name__:
        try:
            inner = java
            for _ in range(20):
                c = inner.getCause()
                if c is None or c.equals(inner):
                    break
                inner = c
            cause = str(inner.toString()).strip().splitlines()[0]
            if cause and cause not in line:
                line = line + " | cause: " + cause
        except Exception:
            pass
    return line[:600]


def exc_class(e):
    name = type(e).__name__
    java = getattr(e, "java_exception", None)
    if java is not None:
        try:
            name += "/" + java.getClass().getName()
        except Exception:
            pass
    return name


def file_key(src):
    """The manifest's name of the file that input_file_name() gives: its path under the
    corpus (the file's own name, but for the files of the corpus's folders)."""
    src = urllib.parse.unquote(src or "")
    i = src.rfind(CORPUS_MARK)
    return src[i + len(CORPUS_MARK):] if i >= 0 else src.rsplit("/", 1)[-1]


def read_unit(spark, unit, big_rows_dir=None):
    from pyspark.sql import functions as F
    from velmora.delimfeed import csvtxtdatareader

    paths = unit["paths"]
    out = dict(unit=unit["name"], kind=unit["kind"], files=unit["files"])
    t0 = time.monotonic()
    try:
        reader = csvtxtdatareader(unit["header"], unit["delimiter"], spark)
        df = reader.fn_readcsv_txt(paths if unit["kind"] == "group" or unit.get("as_list") else paths[0])
        t1 = time.monotonic()
        out["columns"] = df.columns
        out["dtypes"] = [t for _, t in df.dtypes]
        tagged = df.withColumn("__source_file", F.input_file_name())
        if big_rows_dir is None:
            rows = tagged.collect()
            t2 = time.monotonic()
        else:
            # the rows of large reads are written by Spark itself (one part file per
            # partition, and a multi-line csv file is one partition, in its order), never
            # pulled through the driver, then turned into a side file
            import shutil
            big_rows_dir.mkdir(parents=True, exist_ok=True)
            base = unit["name"].replace(":", "_")
            folder = big_rows_dir / (base + ".spark")
            side = big_rows_dir / (base + ".jsonl")
            shutil.rmtree(folder, ignore_errors=True)
            names = ["c%d" % i for i in range(len(df.columns))]
            tagged.toDF(*names, "__src").write.option("ignoreNullFields", "false").json("file://" + str(folder))
            counts = {}
            order = []
            n = 0
            with open(side, "w") as fh:
                for part in sorted(folder.glob("part-*")):
                    with open(part) as src:
                        for line in src:
                            rec = json.loads(line)
                            name = file_key(rec["__src"])
                            if name not in counts:
                                counts[name] = 0
                                order.append(name)
                            counts[name] += 1
                            n += 1
                            vals = [rec.get(c) for c in names]
                            vals = [{"float": v} if v in ("NaN", "Infinity", "-Infinity") and dt in ("double", "float")
                                    else v for v, dt in zip(vals, out["dtypes"])]
                            fh.write(json.dumps([name, vals]) + "\n")
            shutil.rmtree(folder, ignore_errors=True)
            t2 = time.monotonic()
    except Exception as e:  # noqa: BLE001 - every failure is recorded
        out.update(status="error", exc_class=exc_class(e), exc_msg=first_line(e),
                   t_read=round(time.monotonic() - t0, 3))
        return out
    if big_rows_dir is not None:
        # relative to the results folder
        out.update(status="ok", t_read=round(t1 - t0, 3), t_collect=round(t2 - t1, 3), file_order=order,
                   nrows=n, rows_file=str(side.relative_to(RESULTS)), rows_by_file_counts=counts)
        return out
    by_file = {}
    order = []
    for r in rows:
        name = file_key(r[-1])
        if name not in by_file:
            by_file[name] = []
            order.append(name)
        by_file[name].append([canon(v) for v in r[:-1]])
    out.update(status="ok", t_read=round(t1 - t0, 3), t_collect=round(t2 - t1, 3), file_order=order,
               nrows=len(rows), rows_by_file=by_file)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build's name: results/NAME.json")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--skip-singles", action="store_true")
    ap.add_argument("--skip-groups", action="store_true")
    ap.add_argument("--out", default=None)
    ap.add_argument("--redo-groups", action="store_true",
                    help="keep the single-file reads of the output, read every group again")
    ap.add_argument("--resume", action="store_true",
                    help="keep the reads already in the output; read the missing ones and those "
                         "the harness lost (the JVM gone)")
    a = ap.parse_args()
    if not BUILD_NAME.fullmatch(a.build):
        ap.error("--build must be letters, digits, '.', '_' or '-' (not first), not %r" % a.build)
    if not MANIFEST.exists():
        ap.error("no corpus: %s is missing (run bench/csv_compare/gen.py first)" % MANIFEST)

    if str(REPO) not in sys.path:
        sys.path.insert(0, str(REPO))
    os.environ["VELMORA_LAKE_ROOT"] = str(LAKE)
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import velmora.delimfeed as delimfeed
    from standins import sparkconf

    print("build", a.build, "velmora from", delimfeed.__file__, file=sys.stderr)
    man = json.loads(MANIFEST.read_text())
    files = {f["name"]: f for f in man["files"]}
    spark = sparkconf.local_session("velmora-csv-compare-" + a.build, str(LAKE), str(STATE / ("ms-" + a.build)),
                                    extra={"spark.sql.shuffle.partitions": "4"})
    real_stdout = sys.stdout
    sys.stdout = Quiet()

    singles = []
    for f in man["files"]:
        if f.get("bulk") or f.get("folder"):
            continue  # read only in the groups of many files, or of folders
        singles.append(dict(name="single:" + f["name"], kind="single", files=[f["name"]], paths=[f["path"]],
                            header=f["header"], delimiter=f["delimiter"], large=f["large"]))
    groups = []
    for g in man["groups"]:
        groups.append(dict(name="group:" + g["name"], kind="group", files=g["files"],
                           paths=g.get("paths") or [files[n]["path"] for n in g["files"]], header=g["header"],
                           delimiter=g["delimiter"], large=any(files[n]["large"] for n in g["files"])))
    if a.only:
        def wanted(*names):
            return any(fnmatch.fnmatchcase(n, k) for n in names for k in a.only)
        singles = [u for u in singles if wanted(u["name"], u["files"][0])]
        groups = [u for u in groups if wanted(u["name"])]
    out_path = Path(a.out) if a.out else RESULTS / (a.build + ".json")
    RESULTS.mkdir(parents=True, exist_ok=True)
    rows_dir = RESULTS / (a.build + "-rows")
    results = {}
    previous = json.loads(out_path.read_text()) if out_path.exists() and (a.resume or a.only or a.redo_groups) else None
    if previous and a.redo_groups:
        previous["units"] = {k: v for k, v in previous["units"].items() if not k.startswith("group:")}
        a.skip_singles = True
    if previous and a.resume:
        def lost(r):
            return r["status"] == "harness-error" or any(
                k in r.get("exc_class", "") for k in ("ConnectionRefused", "Py4JNetworkError", "Py4JError"))
        keep = {k: v for k, v in previous["units"].items() if not lost(v)}
        results.update(keep)
        singles = [u for u in singles if u["name"] not in keep]
        groups = [u for u in groups if u["name"] not in keep]
        print("resume: %d kept, %d singles and %d groups to read" % (len(keep), len(singles), len(groups)),
              file=sys.stderr)
    lock = threading.Lock()

    def save():
        data = dict(meta=dict(build=a.build, module=delimfeed.__file__, partial=True), units=dict(results))
        if previous and not a.resume:
            merged = dict(previous["units"])
            merged.update(results)
            data["units"] = merged
        tmp = out_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(data))
        tmp.replace(out_path)
    done = [0]

    def one(u):
        try:
            r = read_unit(spark, u, rows_dir if u["large"] else None)
        except Exception:  # the harness's own failure
            r = dict(unit=u["name"], kind=u["kind"], files=u["files"], status="harness-error",
                     exc_msg=traceback.format_exc()[-800:])
        with lock:
            results[u["name"]] = r
            done[0] += 1
            if done[0] % 100 == 0:
                save()
            if done[0] % 50 == 0:
                print("  %s: %d read" % (a.build, done[0]), file=sys.stderr, flush=True)
        return r

    t_start = time.monotonic()
    if not a.skip_singles:
        small = [u for u in singles if not u["large"]]
        big = [u for u in singles if u["large"]]
        with ThreadPoolExecutor(max_workers=a.jobs) as pool:
            list(pool.map(one, small))
        for u in big:
            one(u)
    t_singles = time.monotonic() - t_start
    save()
    if not a.skip_groups:
        # the large groups last: they need the most memory
        for u in sorted(groups, key=lambda u: u["large"]):
            one(u)
            save()
            print("  %s %s: %s read %.1fs collect %.1fs" % (a.build, u["name"], results[u["name"]]["status"],
                                                          results[u["name"]].get("t_read", -1),
                                                          results[u["name"]].get("t_collect", -1)),
                  file=sys.stderr, flush=True)
    meta = dict(build=a.build, module=delimfeed.__file__, t_singles=round(t_singles, 1),
                t_total=round(time.monotonic() - t_start, 1), jobs=a.jobs,
                finished=datetime.datetime.now().isoformat())
    if previous is not None:
        data = dict(previous)
        data["units"] = dict(previous["units"])
        data["units"].update(results)
        data.setdefault("reruns", []).append(meta)
        if a.resume:
            data["meta"] = meta
    else:
        data = dict(meta=meta, units=results)
    out_path.write_text(json.dumps(data))
    sys.stdout = real_stdout
    print("wrote", out_path, meta, file=sys.stderr)
    spark.stop()


if __name__ == "__main__":
    main()
