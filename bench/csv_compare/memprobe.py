"""Driver heap after repeated reads of one group of the corpus.

    source scripts/common.sh
    PYSPARK_PYTHON=<venv>/bin/python PYSPARK_DRIVER_PYTHON=<venv>/bin/python \\
        SPARK_DRIVER_MEMORY=3g <venv>/bin/python bench/csv_compare/memprobe.py GROUP [times]

Reads group GROUP of the manifest that gen.py wrote (.local/csv-compare/corpus/) with the
velmora of the python that runs it, `times` times (default 3), counting its rows, and
prints the JVM's maximum heap and, after each read, the heap in use after a collection.
"""
import gc
import io
import json
import os
import shutil
import sys
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
STATE = REPO / ".local" / "csv-compare"
LAKE = STATE / "lake"
MANIFEST = STATE / "corpus" / "manifest.json"

if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))
if len(sys.argv) not in (2, 3):
    sys.exit("usage: memprobe.py GROUP [times]")
os.environ["VELMORA_LAKE_ROOT"] = str(LAKE)
man = json.loads(MANIFEST.read_text())
files = {f["name"]: f for f in man["files"]}
found = [x for x in man["groups"] if x["name"] == sys.argv[1]]
if not found:
    sys.exit("no group %r in %s" % (sys.argv[1], MANIFEST))
g = found[0]
times = int(sys.argv[2]) if len(sys.argv) > 2 else 3
from standins import sparkconf  # noqa: E402

metastore = STATE / ("ms-probe-" + uuid.uuid4().hex[:6])
spark = sparkconf.local_session("memprobe", str(LAKE), str(metastore))
from velmora.delimfeed import csvtxtdatareader  # noqa: E402

rt = spark.sparkContext._jvm.java.lang.Runtime.getRuntime()
sysc = spark.sparkContext._jvm.java.lang.System


def used():
    gc.collect()
    sysc.gc()
    time.sleep(0.5)
    sysc.gc()
    return (rt.totalMemory() - rt.freeMemory()) >> 20


print("max heap MB", rt.maxMemory() >> 20, "used before", used(), flush=True)
paths = [files[n]["path"] for n in g["files"]]
for i in range(times):
    df = None
    real = sys.stdout
    sys.stdout = io.StringIO()
    t = time.monotonic()
    try:
        df = csvtxtdatareader(g["header"], g["delimiter"], spark).fn_readcsv_txt(paths)
        n = df.count()
        res = "ok %d rows" % n
    except Exception as e:
        res = "error " + (str(e).splitlines() or [""])[0][:150]
    sys.stdout = real
    del df
    print(i, res, "%.1fs" % (time.monotonic() - t), "used after MB", used(), flush=True)
spark.stop()
# the probe's own metastore (a fresh folder of this run)
shutil.rmtree(metastore, ignore_errors=True)
