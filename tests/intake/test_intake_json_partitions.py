"""A pending folder of partition folders (d/day=1/a.json, d/day=2/b.json) read by the
JSON readers of the intake keeps its partition column, whatever its files hold: JSON
lines, one document each, or some of each (each file read its own way), alone and beside
another pending path; the readers called directly (jsondata_96, fn_readjson) keep it as
well."""

import json

import pytest

from intake_support import CountReader, RecordingWriter, config, rows_of
from standins import records
from velmora.batchintake2 import masterdata
from velmora.docfeed import jsonreader
from velmora.recordfeed import json2reader


def json_lines(rows):
    return "".join(json.dumps({"k": k, "v": v}) + "\n" for k, v in rows)


def document(rows):
    return json.dumps([{"k": k, "v": v} for k, v in rows], indent=2)


# layout: how the files of day=1 and day=2 are written.
LAYOUTS = {"json lines": (json_lines, json_lines), "documents": (document, document),
           "lines and documents": (json_lines, document), "json lines, one of a single line": (json_lines, json_lines)}
DAY1, DAY2, X = [(1, "a"), (2, "b")], [(3, "c"), (4, "d")], [(7, "g"), (8, "h")]
IN_FOLDER = [(1, "a", 1), (2, "b", 1), (3, "c", 2), (4, "d", 2)]
# The rows of day=2 in a layout (a file of JSON lines holding one line is one value).
SECOND = {"json lines, one of a single line": DAY2[:1]}


@pytest.fixture(scope="module")
def landed(lake_root):
    """Every layout landed once for all cases: {layout: folder path}, and the file x.json."""
    import uuid

    from intake_support import Landing

    landing = Landing(lake_root, "jsonpart_" + uuid.uuid4().hex[:10])
    folders = {}
    for n, (layout, (first, second)) in enumerate(LAYOUTS.items()):
        landing.land(f"l{n}/d/day=1/a.json", first(DAY1))
        landing.land(f"l{n}/d/day=2/b.json", second(SECOND.get(layout, DAY2)))
        folders[layout] = landing.path(f"l{n}/d/")
    return folders, landing.land("x.json", json_lines(X))


def read(spark, files):
    cfg = config("78", "json", schema=[records.column_rule("k"), records.column_rule("v")],
                 data_func="jsondata_96")
    writer = RecordingWriter()
    df = masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark, "mover", "track").fn_readFiles()
    return df, {r["file_id"]: r["row_cnt"] for r in writer.payload("row_cnt")}


CASES = [(layout, beside) for layout in LAYOUTS for beside in (False, True)]


@pytest.mark.parametrize("layout, beside", CASES,
                         ids=[f"{layout}{' beside a file' if beside else ''}" for layout, beside in CASES])
def test_a_partitioned_folder_of_json_keeps_its_partition_column(spark, landed, layout, beside):
    folders, x = landed
    files = [["f1", folders[layout]]] + ([["f2", x]] if beside else [])
    df, counts = read(spark, files)
    in_folder = [r for r in IN_FOLDER if r[2] == 1 or (r[0], r[1]) in SECOND.get(layout, DAY2)]
    expected = in_folder + ([(k, v, None) for k, v in X] if beside else [])
    assert rows_of(df, "k", "v", "day") == sorted(expected, key=repr)
    assert df.schema["day"].dataType.simpleString() == "int"
    assert counts == ({"f1": len(in_folder), "f2": 2} if beside else {"f1": len(in_folder)})


@pytest.mark.parametrize("reader", ["jsondata_96", "fn_readjson"])
def test_the_json_readers_keep_the_partition_column_of_lines_and_documents(spark, landed, reader):
    folder = landed[0]["lines and documents"]
    if reader == "fn_readjson":
        rules = spark.read.json(spark.createDataFrame(
            [(json.dumps([records.column_rule(c, "column", Query=c) for c in ("k", "v", "day")]),)],
            "value string"))
        df = jsonreader(rules, "False").fn_readjson(folder)
    else:
        df = json2reader(spark, spark.sparkContext).jsondata_96([folder])
    assert rows_of(df, "k", "v", "day") == IN_FOLDER
