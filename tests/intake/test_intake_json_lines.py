"""Landed JSON files of more than one top-level value: every JSON reader of the intake
(jsondata_96, jsondata_55 and jsondata_32 of json2reader; fn_readjson and its capture
branch fn_iot_json of jsonreader) and both intakes read every value of a file written
as JSON lines, and refuse by name a file of several values written otherwise, beside
files of one value that read as before."""

import json
import re
from urllib.parse import unquote

import pytest
from pyspark.sql import functions as F

from intake_support import CountReader, RecordingWriter, config, envelope, rows_of
from standins import records
from velmora.batchintake import masterdata as earlier_masterdata
from velmora.batchintake2 import masterdata
from velmora.docfeed import jsonreader
from velmora.recordfeed import json2reader


ROWS = [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}, {"id": 3, "v": "c"}]
# The rows of the file of one value that each group holds beside the file under test.
DOCUMENT_ROWS = [{"id": 10, "v": "x"}, {"id": 11, "v": "y"}]


def lines(values, sep="\n", end="\n"):
    return sep.join(json.dumps(v) for v in values) + end


# File shapes of several top-level values: the text of a file holding `values`, and
# whether each value arrives (True) or the file is refused (False).
SHAPES = {
    "json lines": (lambda vs: lines(vs), True),
    "json lines, CR LF, blank lines, no last line break":
        (lambda vs: "\r\n\r\n".join(json.dumps(v) for v in vs[:2]) + "\r\n  \r\n" + json.dumps(vs[2]), True),
    "json lines after a byte-order mark": (lambda vs: "\ufeff" + lines(vs), True),
    "pretty-printed values one after another":
        (lambda vs: "\n".join(json.dumps(v, indent=2) for v in vs) + "\n", False),
    "two values on one line": (lambda vs: json.dumps(vs[0]) + " " + json.dumps(vs[1]) + "\n" +
                               lines(vs[2:]), False),
    "values separated by commas": (lambda vs: lines(vs, sep=",\n"), False),
    "a value followed by text": (lambda vs: json.dumps(vs) + "\nend of export\n", False),
}


def refused(what, path):
    return re.escape(f"{what}: more than one top-level JSON value") + f".*in {re.escape(path)}"


# ------------------------------------------------------------------ JSON documents

def documents_of(reader, rows):
    """The top-level values that hold `rows` for `reader`: the rows themselves, or for
    jsondata_55 one document per row with the row in its array people."""
    if reader == "jsondata_55":
        return [{"n": n, "people": [r]} for n, r in enumerate(rows)]
    return rows


def read_documents(spark, landing, reader, paths):
    if reader == "fn_readjson":
        rules = spark.read.json(spark.createDataFrame(
            [(json.dumps([records.column_rule("id", "column", Query="id"),
                          records.column_rule("v", "column", Query="v")]),)], "value string"))
        # One path, the folder of the group's files.
        return jsonreader(rules, "False").fn_readjson(landing.base)
    return getattr(json2reader(spark, spark.sparkContext), reader)(paths)


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("reader", ["jsondata_96", "jsondata_55", "fn_readjson"])
def test_json_documents_give_every_value_or_refuse_the_file(spark, landing, reader, shape):
    text, readable = SHAPES[shape]
    document = landing.land("document.json", json.dumps(documents_of(reader, DOCUMENT_ROWS), indent=2))
    several = landing.land("several.json", text(documents_of(reader, ROWS)))
    if readable:
        df = read_documents(spark, landing, reader, [document, several])
        expected = [(r["id"], r["v"]) for r in DOCUMENT_ROWS + ROWS]
        assert rows_of(df, "id", "v") == sorted(expected, key=repr)
    else:
        with pytest.raises(ValueError, match=refused(reader, several)) as info:
            read_documents(spark, landing, reader, [document, several])
        assert document not in str(info.value)


def test_a_group_of_both_kinds_has_one_schema_as_one_read_infers_it(spark, landing):
    # Each file is read as itself, whatever its name: beside each lies a neighbour that
    # its name, taken as a pattern, would match.
    document = landing.land("d[1] #+%.json", '[\n {"id": 1, "v": "a"},\n {"id": 2, "v": "b"}\n]\n')
    jsonl = landing.land("r? #+%.jsonl", '{"id": 3.5, "w": "c"}\n{"id": 4, "v": "d"}\n')
    landing.land("d1 #+%.json", '[{"id": 97, "v": "neighbour"}]')
    landing.land("rx #+%.jsonl", '{"id": 98, "v": "neighbour"}\n{"id": 99}\n')
    df = json2reader(spark, spark.sparkContext).jsondata_96([document, jsonl])
    assert df.dtypes == [("id", "double"), ("v", "string"), ("w", "string")]
    assert rows_of(df) == [(1.0, "a", None), (2.0, "b", None), (3.5, None, "c"), (4.0, "d", None)]
    files = {r[0] for r in df.select(F.input_file_name()).distinct().collect()}
    assert {unquote(f.removeprefix("dbfs:")) for f in files} == {document, jsonl}


# ------------------------------------------------------------------ capture files

BODIES = [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}, {"id": 3, "v": "c"}]


def envelopes(bodies):
    return [envelope(f"2024-01-01T00:00:0{n}", b) for n, b in enumerate(bodies)]


# Capture files without the envelope marker between their envelopes: the text of a file
# holding `bodies`, and whether each envelope arrives or the file is refused.
CAPTURE_SHAPES = {
    "envelopes on lines of their own (LF)": (lambda bs: "\n".join(envelopes(bs)) + "\n", True),
    "envelopes after CR LF with a blank before the key":
        (lambda bs: "\r\n".join(e.replace('{"Enq', '{ "Enq', 1) for e in envelopes(bs)), True),
    "envelopes with blank lines between": (lambda bs: "\n\n".join(envelopes(bs)) + "\n\n", True),
    "pretty-printed envelopes one after another":
        (lambda bs: "\r\n".join(json.dumps(json.loads(e), indent=2) for e in envelopes(bs)), False),
    "two envelopes on one line":
        (lambda bs: " ".join(envelopes(bs[:2])) + "\n" + envelopes(bs[2:])[0], False),
}


@pytest.mark.parametrize("shape", list(CAPTURE_SHAPES))
@pytest.mark.parametrize("reader", ["jsondata_32", "fn_iot_json"])
def test_capture_files_give_every_envelope_or_refuse_the_file(spark, landing, reader, shape):
    text, readable = CAPTURE_SHAPES[shape]
    marked = landing.land("marked.json", "\r\n".join(envelopes([{"id": 10, "v": "x"}, {"id": 11, "v": "y"}])))
    several = landing.land("several.json", text(BODIES))

    def read():
        if reader == "fn_iot_json":
            return jsonreader(None, "True").fn_iot_json(landing.base, "Body")
        return json2reader(spark, spark.sparkContext).jsondata_32([marked, several])

    if readable:
        expected = [(10, "x"), (11, "y")] + [(b["id"], b["v"]) for b in BODIES]
        assert rows_of(read(), "id", "v") == sorted(expected, key=repr)
    else:
        with pytest.raises(ValueError, match=re.escape(f"{reader}: more than one JSON value in the text "
                                                       f"of an event envelope, not one per line, in {several}")
                           ) as info:
            read()
        assert marked not in str(info.value)


# ------------------------------------------------------------------ the intakes

def pandas_json_lines(n):
    import pandas as pd
    frame = pd.DataFrame({"id": range(1, n + 1), "name": [f"n{i}" for i in range(1, n + 1)],
                          "amount": [i * 0.5 for i in range(1, n + 1)]})
    return frame.to_json(orient="records", lines=True)


def read_group(spark, files, writer, earlier):
    cfg = config("77", "json", data_func="jsondata_96")
    if earlier:
        return earlier_masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark,
                                  "mover").fn_readFiles()
    return masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark, "mover",
                      "track").fn_readFiles()


@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
def test_pandas_json_lines_land_every_row_with_its_count(spark, landing, earlier):
    export = landing.land("export.json", pandas_json_lines(344))
    document = landing.land("document.json", json.dumps([{"id": 900, "name": "d", "amount": 1.5}]))
    w = RecordingWriter()
    df = read_group(spark, [["fe", export], ["fd", document]], w, earlier)

    assert sorted(r.id for r in df.collect()) == list(range(1, 345)) + [900]
    counts = {c["file_id"]: c["row_cnt"] for c in w.payload("row_cnt")}
    assert counts == {"fe": 344, "fd": 1}


@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
def test_several_pretty_printed_values_are_refused_before_any_report(spark, landing, earlier):
    good = landing.land("good.json", pandas_json_lines(3))
    pretty = landing.land("pretty.json", "\n".join(json.dumps(r, indent=2) for r in ROWS))
    w = RecordingWriter()
    with pytest.raises(ValueError, match=refused("jsondata_96", pretty)) as info:
        read_group(spark, [["fg", good], ["fp", pretty]], w, earlier)
    assert good not in str(info.value)
    assert w.calls == []
