"""A landed csv file holding one huge value: the intake reads it or fails naming the
file, and the process lives on. Reading such a file could end the whole process, so it
is read in a Python process of its own, with a session whose driver heap is small
enough that the file is huge for it."""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Run as a script: argv[1] the folder of its own lake and metastore. Prints one JSON
# line of results: the read of a group holding the huge file, and the read of a file
# with a long value that follows it in the same session.
CHILD = r'''
import contextlib, io, json, sys
from pathlib import Path

from standins import sparkconf
from intake_support import CountReader, Landing, RecordingWriter, config
from velmora.batchintake2 import masterdata

work = Path(sys.argv[1])
spark = sparkconf.local_session("velmora-huge-record", work / "lake", work / "metastore",
                                extra={"spark.master": "local[2]", "spark.driver.memory": "1g"})
heap = spark._jvm.java.lang.Runtime.getRuntime().maxMemory()
landing = Landing(work / "lake", "huge")


def land_long_value(name, chars, quoted):
    path = landing.path(name)
    local = sparkconf.lake_file(work / "lake", path)
    local.parent.mkdir(parents=True, exist_ok=True)
    with open(local, "w") as fh:
        fh.write('id,v\n1,' + ('"' if quoted else ""))
        chunk = "x" * (1 << 20)
        for _ in range(chars >> 20):
            fh.write(chunk)
        fh.write(('"' if quoted else "") + "\n")
    return path


def read(files):
    w = RecordingWriter()
    with contextlib.redirect_stdout(io.StringIO()):
        df = masterdata(w, CountReader(), "job", "t", config("77", "csv"), files, "False",
                        spark, "mover", "track").fn_readFiles()
    return {"rows": sorted([r.id, len(r.v)] for r in df.collect()), "counts": w.payload("row_cnt")}


small = landing.land("small.csv", "id,v\n2,a\n")
# A value of a fifth of the heap: reading it whole takes several times its size.
huge = land_long_value("huge value.csv", heap // 5, quoted=True)
results = {"heap": heap, "huge": huge}
try:
    results["group"] = read([["fs", small], ["fh", huge]])
except Exception as failure:
    results["failure"] = " ".join([str(failure)[:2000]] + getattr(failure, "__notes__", []))
results["later"] = read([["fl", land_long_value("long.csv", 4 << 20, quoted=False)]])
print("RESULTS " + json.dumps(results))
'''


def test_a_huge_value_is_read_or_fails_naming_its_file_and_the_process_lives_on(tmp_path):
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, VELMORA_LAKE_ROOT=str(tmp_path / "lake"),
               PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "tests" / "intake")]))
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=900)
    lines = [l for l in done.stdout.splitlines() if l.startswith("RESULTS ")]
    assert done.returncode == 0 and lines, done.stderr[-3000:]
    results = json.loads(lines[-1].removeprefix("RESULTS "))

    if "failure" in results:
        assert results["huge"] in results["failure"]
    else:
        assert results["group"]["rows"] == [[1, results["heap"] // 5 >> 20 << 20], [2, 1]]
    assert results["later"] == {"rows": [[1, 4 << 20]],
                                "counts": [{"filename": "long.csv", "row_cnt": 1, "file_id": "fl"}]}
