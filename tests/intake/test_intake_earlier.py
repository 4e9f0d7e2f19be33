"""masterdata of batchintake, the earlier file-by-file intake: mandatory-column check,
moves of failing files, per-file reports and the combined result."""

import pytest

from intake_support import (CountReader, RecordingMover, RecordingWriter, capture_text,
                            config, rows_of)
from standins import records
from velmora.batchintake import masterdata


MANDATORY = [records.column_rule("id", Is_Mandatory_Column="1"),
             records.column_rule("name", Is_Mandatory_Column="1"),
             records.column_rule("opt", Is_Mandatory_Column="0")]


def earlier(spark, cfg, files, writer=None, mover=None, reader=None):
    return masterdata(writer or RecordingWriter(), reader or CountReader(4), "job-1", "t-1|t-2",
                      cfg, files, "False", spark, mover or RecordingMover())


def test_constructor_keeps_its_attributes_and_needs_no_table_settings(spark, capsys):
    cfg = config("77", "csv", schema=MANDATORY)
    del cfg["deltalake_configs"]
    m = earlier(spark, cfg, [["f", "/Volumes/a.csv"]])
    assert capsys.readouterr().out == ""
    assert m.columns == ["id", "name", "opt"]
    assert (m.fnt_id, m.job_run_id, m.ref_tracking_ids, m.fileType) == ("77", "job-1", "t-1|t-2", "csv")
    assert list(m.function_mapper) == ["jsondata_32", "jsondata_55", "jsondata_96"]
    for absent in ["track_id", "duplicate_rows", "key", "function_mapper_parq", "id_path", "schema1"]:
        assert not hasattr(m, absent)


def test_ten_arguments_fail(spark):
    with pytest.raises(TypeError):
        masterdata(RecordingWriter(), CountReader(), "job", "t", config("77", "csv"), [], "False",
                   spark, RecordingMover(), "track")


def test_failing_passing_failing_files(spark, landing, capsys):
    bad1 = landing.land("bad1.csv", "id,other\n" + "".join(f"{i},x\n" for i in range(10)))
    good = landing.land("good.csv", "id,name,extra\n1,Ann,e\n2,Bob,f\n")
    bad2 = landing.land("bad2.csv", "ID,NAME\n" + "".join(f"{i},y\n" for i in range(5)))
    files = [["f1", bad1], ["f2", good], ["f3", bad2]]
    w, mv = RecordingWriter(), RecordingMover()
    df = earlier(spark, config("77", "csv", schema=MANDATORY), files, writer=w, mover=mv).fn_readFiles()

    # opt, a template column the file lacks, is a column of nulls
    assert rows_of(df) == [(1, "Ann", "e", None, good, "job-1"), (2, "Bob", "f", None, good, "job-1")]
    assert df.columns == ["id", "name", "extra", "opt", "Source_file", "Tracking_Id"]
    assert mv.moves == [(["f1", bad1], "t-1|t-2", "f1"), (["f3", bad2], "t-1|t-2", "f3")]
    assert [k for k, _ in w.calls] == ["moved", "row_cnt", "summary"]
    assert [m["file_id"] for m in w.payload("moved")] == ["f1", "f3"]
    assert w.payload("row_cnt") == [{"filename": "bad1.csv", "row_cnt": 10, "file_id": "f1"},
                                    {"filename": "good.csv", "row_cnt": 2, "file_id": "f2"},
                                    {"filename": "bad2.csv", "row_cnt": 5, "file_id": "f3"}]
    assert w.payload("summary") == [{"error_row_cnt": 15, "ref_tracking_ids": "t-1|t-2",
                                     "expected_length": 4}]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "None"
    assert f"file is {['f1', bad1]}" in out and "row_cnt 10" in out
    assert "actual_length_type <class 'int'>" in out and "Expected_length 4" in out
    assert out.count("inside else") == 2 and out.count("inside result") == 1
    assert out[-5:] == ["before insert delta_logs", "error_data---------- " + str(w.payload("summary")),
                        "updated error row count",
                        "template '77': no file of the group (1 pending file) holds the template columns 'opt', "
                        "read as null in every row; the files hold the columns 'extra', which the template does "
                        "not name",
                        "return final dataframe from batchintake module"]


def test_files_with_columns_in_another_order_combine_by_name(spark, landing):
    a = landing.land("a.csv", "id,name\n1,Ann\n")
    b = landing.land("b.csv", "name,id\nBob,2\n")
    df = earlier(spark, config("77", "csv", schema=MANDATORY), [["fa", a], ["fb", b]]).fn_readFiles()
    assert rows_of(df, "id", "name") == [(1, "Ann"), (2, "Bob")]


def test_all_files_failing_give_no_result(spark, landing):
    a = landing.land("a.csv", "x\n1\n")
    w, mv = RecordingWriter(), RecordingMover()
    assert earlier(spark, config("77", "csv", schema=MANDATORY), [["fa", a]], writer=w,
                   mover=mv).fn_readFiles() is None
    assert w.payload("row_cnt") == [{"filename": "a.csv", "row_cnt": 1, "file_id": "fa"}]
    assert len(mv.moves) == 1


def test_empty_list_reports_and_returns_nothing(spark):
    w, r = RecordingWriter(), CountReader(4)
    assert earlier(spark, config("77", "csv"), [], writer=w, reader=r).fn_readFiles() is None
    assert r.calls == ["77"]
    assert w.calls == [("row_cnt", []), ("summary", [{"error_row_cnt": 0}])]


def test_every_file_passes_without_mandatory_rules(spark, landing, capsys):
    a = landing.land("a.csv", "x\n1\n")
    m = earlier(spark, config("77", "csv"), [["fa", a]])
    assert m.fn_checkcolumnnames(spark.range(1)) is True
    out = capsys.readouterr().out.splitlines()
    assert out == ["Columns Expected: set()", "Columns Actual: {'id'}"]


@pytest.mark.parametrize("file_type, data_func, name, content", [
    ("json", "jsondata_32", "a.json", capture_text({"id": 1, "name": "a"}, {"id": 2, "name": "b"})),
    ("json", "jsondata_55", "a.json", '{"people": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]}'),
    ("json", "jsondata_96", "a.json", '[{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]'),
    ("xml", None, "a.xml", "<r><row><id>1</id><name>a</name></row><row><id>2</id><name>b</name></row></r>"),
    ("txt", None, "a.txt", "id,name\n1,a\n2,b\n"),
])
def test_each_reader_gets_one_file(spark, landing, file_type, data_func, name, content):
    path = landing.land(name, content)
    cfg = config("77", file_type, schema=MANDATORY, data_func=data_func, xmlroottag="r",
                 xmldetailstag="row")
    w = RecordingWriter()
    df = earlier(spark, cfg, [["f", path]], writer=w).fn_readFiles()
    assert rows_of(df, "id", "name", "Source_file") == [(1, "a", path), (2, "b", path)]
    assert w.payload("row_cnt") == [{"filename": name, "row_cnt": 2, "file_id": "f"}]


def test_parquet_folder_reads_through_fn_read_parquet(spark, landing, capsys):
    folder = landing.parquet(spark, "day", [(1, "a")], "id int, name string")
    w = RecordingWriter()
    df = earlier(spark, config("77", "parquet", schema=MANDATORY), [["f", folder]], writer=w).fn_readFiles()
    assert rows_of(df, "id", "name") == [(1, "a")]
    assert w.payload("row_cnt") == [{"filename": "", "row_cnt": 1, "file_id": "f"}]
    assert "header is true" in capsys.readouterr().out


@pytest.mark.parametrize("file_type, settings, files", [
    ("csv", {}, {"a.csv": "id,name\n1,a\n", "b.csv": "name,id\nb,2\nc,3\n", "_SUCCESS": ""}),
    ("json", {"data_func": "jsondata_96"},
     {"a.json": '[{"id": 1, "name": "a"}]', "b.json": '[{"id": 2, "name": "b"}, {"id": 3, "name": "c"}]'}),
])
def test_a_folder_counts_the_rows_of_its_files(spark, landing, file_type, settings, files):
    for name, text in files.items():
        landing.land(f"day/{name}", text)
    folder = landing.path("day") + "/"
    w = RecordingWriter()
    df = earlier(spark, config("77", file_type, schema=MANDATORY, **settings), [["f", folder]],
                 writer=w).fn_readFiles()
    assert rows_of(df, "id", "name", "Source_file") == [(1, "a", folder), (2, "b", folder), (3, "c", folder)]
    assert w.payload("row_cnt") == [{"filename": "", "row_cnt": 3, "file_id": "f"}]


def test_unsupported_type_and_reader_failures_name_the_file(spark, landing):
    a = landing.land("a.csv", "id\n1\n")
    with pytest.raises(ValueError, match=r"File_Type 'Csv'.*a\.csv"):
        earlier(spark, config("77", "Csv"), [["f", a]]).fn_readFiles()
    gone = landing.path("gone.csv")
    with pytest.raises(Exception) as info:
        earlier(spark, config("77", "csv"), [["f", gone]]).fn_readFiles()
    assert any(gone in n for n in info.value.__notes__)


def test_a_path_listed_twice_is_read_and_moved_once(spark, landing):
    good = landing.land("good.csv", "id,name\n1,Ann\n")
    bad = landing.land("bad.csv", "x\n1\n2\n")
    w, mv = RecordingWriter(), RecordingMover()
    files = [["g1", good], ["b1", bad], ["g2", "dbfs:" + good], ["b2", bad], ["b3", "dbfs://" + bad]]
    df = earlier(spark, config("77", "csv", schema=MANDATORY), files, writer=w, mover=mv).fn_readFiles()
    assert rows_of(df, "id", "name") == [(1, "Ann")]
    assert [m[2] for m in mv.moves] == ["b1"]
    assert [(r["file_id"], r["row_cnt"]) for r in w.payload("row_cnt")] == [
        ("g1", 1), ("b1", 2), ("g2", 1), ("b2", 2), ("b3", 2)]
    assert w.payload("summary")[0]["error_row_cnt"] == 2
    # Every pending record of the moved file gets its status: the one move, under its id.
    first = {"filename": "bad.csv", "destpath": "/err/b1", "ref_tracking_id": "t-1|t-2"}
    assert w.payload("moved") == [{**first, "file_id": "b1"}, {**first, "file_id": "b2"},
                                  {**first, "file_id": "b3"}]


def test_a_template_column_no_kept_file_holds_is_named_once(spark, landing, capsys):
    # `opt` is in no kept file (bad.csv, which lacks `name`, is moved): one line for the
    # group, naming the columns the kept files hold that the template does not.
    a = landing.land("a.csv", "id,name,extra\n1,Ann,e\n")
    b = landing.land("b.csv", "name,id,extra\nBob,2,f\n")
    bad = landing.land("bad.csv", "id,opt\n3,x\n")
    files = [["fa", a], ["fb", b], ["fx", bad]]
    df = earlier(spark, config("77", "csv", schema=MANDATORY), files).fn_readFiles()
    assert rows_of(df, "id", "name", "opt") == [(1, "Ann", None), (2, "Bob", None)]
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if "no file of the group" in line] == [
        "template '77': no file of the group (2 pending files) holds the template columns 'opt', read as null in "
        "every row; the files hold the columns 'extra', which the template does not name"]
    # Every template column held: no such line.
    earlier(spark, config("77", "csv", schema=MANDATORY[:2]), files[:2]).fn_readFiles()
    assert "no file of the group" not in capsys.readouterr().out
