"""Date-times that pandas writes to parquet by default (TIMESTAMP(NANOS), naive or zoned)
are read as Spark reads the same values written in microseconds: the same type and the
same values, nulls included. A value finer than a microsecond, and a date-time in
nanoseconds inside a structure, refuse the file naming it and the column before
anything is reported; the session's own setting of nanoseconds is left as it was."""

import re

import pandas as pd
import pytest

from intake_support import CountReader, RecordingWriter, config, lake_file, rows_of
from standins import records
from velmora.batchintake import masterdata as earlier_masterdata
from velmora.batchintake2 import masterdata

# Exact microseconds, before 1970 and on a change of summer time, and a missing value.
TIMES = pd.to_datetime(["2024-03-31 02:30:00.123456", "1969-12-31 23:59:59.999999", None, "2013-01-01 05:00:00.000000"])
NAIVE = pd.DataFrame({"k": [1, 2, 3, 4], "t": TIMES})
ZONED = NAIVE.assign(t=NAIVE["t"].dt.tz_localize("UTC").dt.tz_convert("Europe/Berlin"))
FINER = pd.Timedelta(nanoseconds=789)
FRAMES = {"naive": NAIVE, "zoned": ZONED}


@pytest.fixture(scope="module")
def landed(lake_root):
    """{name: lake path}: each frame in nanoseconds (pandas' default), in microseconds,
    and finer than a microsecond in its first row."""
    import uuid

    import pyarrow as pa
    import pyarrow.parquet as pq

    base = f"/Volumes/tolvane_dev/bronze/nanos_{uuid.uuid4().hex[:10]}"
    paths = {}

    def put(name, write):
        paths[name] = f"{base}/{name}.parquet"
        local = lake_file(lake_root, paths[name])
        local.parent.mkdir(parents=True, exist_ok=True)
        write(local)

    for kind, frame in FRAMES.items():
        put(f"{kind} ns", lambda local, f=frame: f.to_parquet(local, index=False))
        put(f"{kind} us", lambda local, f=frame: f.to_parquet(local, index=False, coerce_timestamps="us"))
        finer = frame.assign(t=frame["t"] + pd.Series([FINER, pd.Timedelta(0), pd.Timedelta(0), pd.Timedelta(0)]))
        put(f"{kind} finer", lambda local, f=finer: f.to_parquet(local, index=False))
    nested = pa.table({"k": [1], "s": pa.array([{"t": pd.Timestamp("2024-01-01")}],
                                               type=pa.struct([("t", pa.timestamp("ns"))]))})
    put("nested", lambda local: pq.write_table(nested, local))
    return paths


def read(spark, paths, earlier=False, writer=None):
    cfg = config("79", "parquet", schema=[records.column_rule("k"), records.column_rule("t")],
                 data_func="api_1_109")
    writer = writer or RecordingWriter()
    files = [[f"f{n}", p] for n, p in enumerate(paths)]
    if earlier:
        df = earlier_masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark, "mover").fn_readFiles()
    else:
        df = masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark, "mover", "track").fn_readFiles()
    return df, writer


def as_text(df):
    return rows_of(df.selectExpr("k", "CAST(t AS STRING) AS t"), "k", "t")


CASES = [(kind, earlier) for kind in FRAMES for earlier in (False, True)]


@pytest.mark.parametrize("kind, earlier", CASES, ids=[f"{k}{' earlier intake' if e else ''}" for k, e in CASES])
def test_nanoseconds_read_as_spark_reads_microseconds(spark, landed, kind, earlier):
    df, writer = read(spark, [landed[f"{kind} ns"]], earlier)
    micros = spark.read.parquet(landed[f"{kind} us"])
    assert df.schema["t"].dataType == micros.schema["t"].dataType
    assert as_text(df) == as_text(micros)
    assert rows_of(df, "k", "t") == rows_of(micros, "k", "t")
    if not earlier:
        assert [r["row_cnt"] for r in writer.payload("row_cnt")] == [4]
    assert spark.conf.get("spark.sql.legacy.parquet.nanosAsLong") == "false"


# (case, paths, what the refusal says)
REFUSALS = [
    ("naive finer", ["naive finer"], r"column t \(1 value, the first 2024-03-31 02:30:00\.123456789\)"),
    ("zoned finer", ["zoned finer"], r"column t \(1 value, the first 2024-03-31 02:30:00\.123456789 UTC\)"),
    ("finer beside a good file", ["naive ns", "naive finer"], r"column t \(1 value"),
    ("nested", ["nested"], r"inside a structure or list.*\(column s\.t\)"),
    ("nanoseconds beside microseconds", ["naive us", "naive ns"],
     r"date-times in nanoseconds \(column t\) in the parquet file [^ ]*naive ns\.parquet, where the other"),
]


@pytest.mark.parametrize("case, names, says", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_date_time_the_intake_cannot_hold_refuses_the_file_naming_the_column(spark, landed, case, names, says):
    paths = [landed[n] for n in names]
    writer = RecordingWriter()
    with pytest.raises(ValueError, match=r"^template '79': ") as failure:
        read(spark, paths, writer=writer)
    text = str(failure.value)
    assert re.search(says, text), text
    assert paths[-1] in text and (len(paths) == 1 or paths[0] not in text)
    assert writer.calls == []  # nothing reported: the file stays pending
    assert spark.conf.get("spark.sql.legacy.parquet.nanosAsLong") == "false"
