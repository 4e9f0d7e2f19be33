"""What the intakes make of a group's fields and files beyond its rows: a template column
that no record of the group holds is a column of nulls (files that name their fields), an
empty file is reported with 0 rows under its name, and a file the reader cannot read is
refused by a first line that names it and says what is wrong, never with its text."""

import re

import pandas as pd
import pytest
from py4j.protocol import Py4JJavaError

from intake_support import CountReader, RecordingWriter, config, lake_file
from standins import records
from velmora.batchintake import masterdata as earlier_masterdata
from velmora.batchintake2 import masterdata


def read(spark, cfg, files, writer, earlier=False):
    if earlier:
        return earlier_masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark,
                                  "mover").fn_readFiles()
    return masterdata(writer, CountReader(), "job", "t", cfg, files, "False", spark, "mover",
                      "track").fn_readFiles()


# The template's columns: `Name` matches a field `name` (letter case ignored); `note` is in
# no file of the group.
FIELDS = [records.column_rule("id"), records.column_rule("Name"), records.column_rule("note")]


def land_group(spark, landing, kind):
    if kind == "csv":
        return [["fa", landing.land("a.csv", "id,name\n1,Ann\n")],
                ["fb", landing.land("b.csv", "id,name\n2,Bob\n")]]
    folder = landing.parquet(spark, "day", [(1, "Ann"), (2, "Bob")], "id long, name string", parts=2)
    return [["fp", folder]]


@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_a_template_column_no_file_holds_is_a_column_of_nulls(spark, landing, kind, earlier):
    cfg = config("77", kind, schema=FIELDS, data_func="api_1_109" if kind == "parquet" else None)
    df = read(spark, cfg, land_group(spark, landing, kind), RecordingWriter(), earlier)
    # after the files' own columns, before the lineage columns
    assert df.columns == ["id", "name", "note", "Source_file", "Tracking_Id"]
    assert df.schema["note"].dataType.simpleString() == "string"
    assert sorted(tuple(r) for r in df.select("id", "name", "note").collect()) == [
        (1, "Ann", None), (2, "Bob", None)]


def test_files_without_a_header_line_get_no_column_by_name(spark, landing):
    files = [["fa", landing.land("a.csv", "1,Ann\n")]]
    df = read(spark, config("77", "csv", schema=FIELDS, is_header_present=False), files,
              RecordingWriter())
    assert df.columns == ["_c0", "_c1", "Source_file", "Tracking_Id"]


def test_a_group_sharing_no_column_with_the_template_is_still_refused(spark, landing):
    files = [["fa", landing.land("a.csv", "k|v\n1|Ann\n")]]
    w = RecordingWriter()
    with pytest.raises(ValueError, match="none of which is a column of the template"):
        read(spark, config("77", "csv", schema=FIELDS), files, w)
    assert w.calls == []


@pytest.mark.parametrize("file_type, empty", [
    ("csv", "id,name\n"), ("csv", ""), ("xml", "<r></r>"), ("xml", "<r/>"),
])
def test_an_empty_file_is_reported_with_0_rows_and_its_name(spark, landing, file_type, empty):
    rows = ("id,name\n1,Ann\n" if file_type == "csv" else "<r><row><id>1</id><name>Ann</name></row></r>")
    files = [["fa", landing.land(f"a.{file_type}", rows)],
             ["fe", landing.land(f"empty.{file_type}", empty)]]
    w = RecordingWriter()
    df = read(spark, config("77", file_type, schema=FIELDS, xmlroottag="r", xmldetailstag="row"), files, w)
    assert df.count() == 1
    assert w.payload("row_cnt") == [{"filename": f"a.{file_type}", "row_cnt": 1, "file_id": "fa"},
                                    {"filename": f"empty.{file_type}", "row_cnt": 0, "file_id": "fe"}]


def test_a_file_landed_alone_that_holds_no_row_is_reported_with_0_rows(spark, landing):
    files = [["fe", landing.land("empty.xml", "<r></r>")]]
    w = RecordingWriter()
    df = read(spark, config("77", "xml", schema=FIELDS, xmlroottag="r", xmldetailstag="row"), files, w)
    assert df.columns == ["id", "Name", "note", "Source_file", "Tracking_Id"] and df.count() == 0
    assert w.payload("row_cnt") == [{"filename": "empty.xml", "row_cnt": 0, "file_id": "fe"}]


# Files a reader cannot read, each beside a good one: (file type, name, bytes, the first
# line's pattern, {file} its path). The value "Secret" and "Müller" are the files' text.
XML_ROW = "<r><row><id>{}</id><name>{}</name></row></r>"
UNREADABLE = [
    ("xml", "latin.xml", XML_ROW.format(2, "Müller").encode("latin-1"),
     r"fn_readxml: text that is not UTF-8 \(bytes that do not decode\) in {file}; the XML parser: "
     r"Invalid UTF-8"),
    ("xml", "entity.xml", '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY s "Secret">]>'
                          + XML_ROW.format(2, "&s;"),
     r"fn_readxml: text that does not parse in {file} \(1 record\); the XML parser, in {file}: "
     r'Undeclared general entity "s" \(line 1, column \d+\)$'),
    ("xml", "external.xml", '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY s SYSTEM "secret.txt">]>'
                            + XML_ROW.format(2, "&s;"),
     r"fn_readxml: text that does not parse in {file} \(1 record\); the XML parser, in {file}: "
     r"Undeclared general entity"),
    ("xml", "cut.xml", "<r><row><id>2</id><name>Secret",
     r"fn_readxml: text that does not parse in {file} \(1 record\); the XML parser, in {file}: "
     r"Unexpected EOF; was expecting a close tag for element <name> \(line 1, column \d+\)$"),
    ("parquet", "not.parquet", b"Secret, not parquet",
     r"the parquet file {file} cannot be read: its footer does not read \(it is not a parquet "
     r"file, or a damaged one\)$"),
    ("parquet", "types.parquet", None,
     r"the parquet files of this read give column id other types: bigint in \S+good.parquet, "
     r"string in dbfs:{file}$"),
]


@pytest.mark.parametrize("file_type, name, content, first_line", UNREADABLE,
                         ids=[u[1] for u in UNREADABLE])
def test_a_file_the_reader_cannot_read_is_refused_naming_it_and_why(spark, landing, file_type, name,
                                                                  content, first_line):
    def parquet(name, frame):
        path = landing.path(name)
        lake_file(landing.lake_root, path).parent.mkdir(parents=True, exist_ok=True)
        frame.to_parquet(lake_file(landing.lake_root, path), index=False)
        return path

    if file_type == "xml":
        good = landing.land("good.xml", XML_ROW.format(1, "Ann"))
    else:
        good = parquet("good.parquet", pd.DataFrame({"id": [1], "name": ["Ann"]}))
    if content is None:
        bad = parquet(name, pd.DataFrame({"id": ["two"], "name": ["Secret"]}))
    else:
        bad = landing.land(name, content)
    w = RecordingWriter()
    cfg = config("77", file_type, schema=FIELDS, xmlroottag="r", xmldetailstag="row", data_func="api_1_109")
    with pytest.raises(ValueError) as info:
        read(spark, cfg, [["fg", good], ["fb", bad]], w)
    text = str(info.value)
    line = text.splitlines()[0]
    assert re.match(first_line.format(file=re.escape(bad)), line), line
    assert "Secret" not in text and "Müller" not in text and "An error occurred" not in text
    # a refusal of a few hundred characters, without the JVM's stack trace; a failure the
    # JVM found stays a Py4JJavaError as well, its Java exception kept
    assert len(text) < 1000 and "\tat " not in text
    if "(1 record)" not in line:
        assert isinstance(info.value, Py4JJavaError) and info.value.java_exception is not None
    assert w.calls == []
