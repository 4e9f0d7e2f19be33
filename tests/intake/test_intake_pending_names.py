"""Pending paths that a read could take for another file or leave out: names that begin
with "_" or "." (which Spark skips as hidden files), a folder named "dbfs" beside a
file of the same name, and the check that a group's read took every pending file. Both
intakes, reported to stand-in writers; the file keys beside the metadata database's."""

import json

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from session_support import query_rows
from intake_support import CountReader, RecordingWriter, config, lake_file, rows_of
from velmora.batchintake2 import _file_keys, masterdata

# Each format: its data_func, the file extension and the bytes of a file of two rows
# with the ids given.
FORMATS = {
    "csv": (None, ".csv", lambda ids: ("id,v\n" + "".join(f"{i},a\n" for i in ids)).encode()),
    "json": ("jsondata_96", ".json", lambda ids: json.dumps([{"id": i, "v": "a"} for i in ids]).encode()),
    "xml": (None, ".xml",
            lambda ids: ("<r>" + "".join(f"<row><id>{i}</id><v>a</v></row>" for i in ids) + "</r>").encode()),
    "parquet": ("fn_read_parquet", ".parquet", None),
}


def land(landing, file_type, name, ids):
    """Lands one file of `file_type` holding the rows of `ids`; returns its lake path."""
    _, ext, text = FORMATS[file_type]
    path = landing.path(name + ext)
    if text is None:
        local = lake_file(landing.lake_root, path)
        local.parent.mkdir(parents=True, exist_ok=True)
        pq.write_table(pa.table({"id": pa.array(ids, pa.int32()), "v": ["a"] * len(ids)}), local)
        return path
    return landing.land(name + ext, text(ids))


def masterdata_of(spark, file_type, files, writer, earlier=False):
    data_func = FORMATS[file_type][0]
    cfg = config("77", file_type, data_func=data_func, xmlroottag="r", xmldetailstag="row")
    if earlier:
        from velmora.batchintake import masterdata as earlier_intake
        return earlier_intake(writer, CountReader(), "job", "t", cfg, files, "False", spark, "mover")
    return masterdata(writer, CountReader(), "job-1", "t-1", cfg, files, "False", spark, "mover", "job-1-77")


# ------------------------------------------------------------------ names Spark skips

@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside a file"])
@pytest.mark.parametrize("stem", ["_x", ".x"])
@pytest.mark.parametrize("file_type", list(FORMATS))
def test_a_pending_file_named_as_hidden_is_refused_naming_it(spark, landing, file_type, stem, beside,
                                                              earlier):
    hidden = land(landing, file_type, stem, [1, 2])
    files = [["fh", hidden]]
    if beside:
        files.insert(0, ["fa", land(landing, file_type, "a", [3, 4])])
    w = RecordingWriter()
    m = masterdata_of(spark, file_type, files, w, earlier)
    with pytest.raises(ValueError) as refused:
        m.fn_readFiles()
    text = str(refused.value)
    assert text.startswith(f"template '77': the pending {file_type} file {hidden} is not read: ")
    assert "Rename it to a name that begins with neither" in text
    assert text.endswith("Nothing of the group was stored and its files stay pending")
    assert w.calls == []


@pytest.mark.parametrize("file_type", list(FORMATS))
def test_a_pending_folder_skips_hidden_files_and_one_holding_only_them_counts_0(spark, landing,
                                                                               file_type):
    land(landing, file_type, "day/a", [1, 2])
    for stem in ("_x", ".x"):
        land(landing, file_type, "day/" + stem, [8, 9])
        land(landing, file_type, "only/" + stem, [8, 9])
    files = [["fd", landing.path("day") + "/"], ["fo", landing.path("only") + "/"]]
    w = RecordingWriter()
    df = masterdata_of(spark, file_type, files, w).fn_readFiles()
    assert rows_of(df, "id") == [(1,), (2,)]
    assert [(c["file_id"], c["row_cnt"]) for c in w.payload("row_cnt")] == [("fd", 2), ("fo", 0)]


# ------------------------------------------------------------------ a folder named "dbfs"

@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
def test_a_file_in_a_folder_named_dbfs_is_not_its_namesake_beside_the_folder(spark, landing, earlier):
    a = land(landing, "csv", "a", [1, 2])
    in_dbfs = land(landing, "csv", "dbfs/a", [3, 4, 5])
    files = [["fa", a], ["fd", in_dbfs], ["fm", "/dbfs" + in_dbfs]]
    w = RecordingWriter()
    df = masterdata_of(spark, "csv", files, w, earlier).fn_readFiles()
    assert rows_of(df, "id") == [(i,) for i in range(1, 6)]
    assert [(c["file_id"], c["row_cnt"]) for c in w.payload("row_cnt")] == [("fa", 2), ("fd", 3), ("fm", 3)]
    if not earlier:
        assert rows_of(df.groupBy("Source_file").count(), "Source_file", "count") == [(a, 2), (in_dbfs, 3)]


# ------------------------------------------------------------------ every pending file read

def test_a_read_that_leaves_out_a_pending_file_is_refused_before_any_report(spark, landing):
    # A reader that reads one file of the folder and not the other pending file: the
    # group is refused naming what it left out, so nothing is marked done unread.
    land(landing, "json", "day/a", [1])
    left_in_folder = land(landing, "json", "day/b", [2])
    left_alone = land(landing, "json", "c", [3])
    w = RecordingWriter()
    m = masterdata_of(spark, "json", [["fd", landing.path("day/")], ["fc", left_alone]], w)
    real = m.function_mapper["jsondata_96"]
    m.function_mapper = {"jsondata_96": lambda paths: real([landing.path("day/a.json")])}
    with pytest.raises(ValueError) as refused:
        m.fn_readFiles()
    assert str(refused.value) == (
        f"template '77': the read of the group's json files did not take the pending files "
        f"{left_in_folder}, {left_alone}, which would be marked done unread. Nothing of the group "
        f"was stored and its files stay pending")
    assert w.calls == []


# ------------------------------------------------------------------ one key for a file

# Spellings of landed files: the intake's key of each (FileKeys) is the metadata
# database's (dbo.landed_file_key), by which it counts a group's rows read.
SPELLINGS = {
    "/Volumes/in/a.csv": "dbfs:/Volumes/in/a.csv",
    "dbfs:/Volumes/in/a.csv": "dbfs:/Volumes/in/a.csv",
    "dbfs:///Volumes//in/./a.csv": "dbfs:/Volumes/in/a.csv",
    "/dbfs/Volumes/in/a.csv": "dbfs:/Volumes/in/a.csv",
    "DBFS:/Volumes/in/x/../a.csv": "dbfs:/Volumes/in/a.csv",
    "/Volumes/in/dbfs/a.csv": "dbfs:/Volumes/in/dbfs/a.csv",
    "/dbfs/Volumes/in/dbfs/a.csv": "dbfs:/Volumes/in/dbfs/a.csv",
    "dbfs:/Volumes/in/dbfs/a.csv": "dbfs:/Volumes/in/dbfs/a.csv",
    "dbfs:/dbfs/a.csv": "dbfs:/dbfs/a.csv",
    "/Volumes/dbfs/dbfs/": "dbfs:/Volumes/dbfs/dbfs",
    "/dbfs//Volumes/in/": "dbfs:/Volumes/in",
    "/dbfs/": "dbfs:/",
    "/dbfs": "dbfs:/dbfs",
    "/": "dbfs:/",
    "/Volumes/../../x": "dbfs:/x",
    "file:/Volumes/in/a.csv": "file:/Volumes/in/a.csv",
    "file:///Volumes/in/a.csv": "file:/Volumes/in/a.csv",
    "dbfs://host:1/x/": "dbfs://host:1/x",
    "s3a://bucket/in/dbfs/a.csv": "s3a://bucket/in/dbfs/a.csv",
    "relative/dbfs/a.csv": "relative/dbfs/a.csv",
    "dbfs:relative": "dbfs:relative",
    "/Volumes/in/with blank %20 ü.csv": "dbfs:/Volumes/in/with blank %20 ü.csv",
    "/Volumes/in/_x.csv": "dbfs:/Volumes/in/_x.csv",
}


def test_the_intake_and_the_database_name_a_file_alike(spark, metacon):
    names = list(SPELLINGS)
    ours = _file_keys(spark, names)
    theirs = [query_rows(metacon, "select dbo.landed_file_key(?)", n)[0][0] for n in names]
    assert dict(zip(names, ours)) == SPELLINGS
    assert dict(zip(names, theirs)) == SPELLINGS
