"""Dbreader: pending files, expected counts and XML tag rows; failures are printed and
give None, never an exception."""

import json

import pytest

from metadata_support import FILE_SETTINGS
from session_support import query_rows, run_sql
from standins import metaseed
from velmora.metaquery import Dbreader
from velmora.statuspost import Dbwriters


@pytest.fixture
def fnt(unique):
    return "fnt" + unique


def test_pending_files_in_row_order(metacon, fnt, unique, capsys):
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": f"t1-{unique}", "To_DL_Layer": "/Volumes/lake/ERP/in/a.csv",
         "File_Id": "101", "job_run_id": "job-1"},
        {"Tracking_Id": f"t2-{unique}", "To_DL_Layer": "/Volumes/lake/ERP/in/o'hara.csv"},
    ])
    reader = Dbreader(dbcon=metacon)
    assert reader.con is metacon
    files = reader.fn_get_files_for_dqf(fnt_id=fnt)
    assert files == [
        {"Tracking_Id": f"t1-{unique}", "To_DL_Layer": "/Volumes/lake/ERP/in/a.csv",
         "FNT_Id": fnt, "job_run_id": "job-1", "File_Id": "101"},
        {"Tracking_Id": f"t2-{unique}", "To_DL_Layer": "/Volumes/lake/ERP/in/o'hara.csv",
         "FNT_Id": fnt, "job_run_id": None, "File_Id": None}]
    assert all(list(f) == ["Tracking_Id", "To_DL_Layer", "FNT_Id", "job_run_id", "File_Id"]
               for f in files)
    assert capsys.readouterr().out == f"Statement is  dbo.sp_get_files_for_dqf @fntid={fnt}\n"


def test_template_without_pending_files(metacon, fnt, capsys):
    assert Dbreader(metacon).fn_get_files_for_dqf(fnt) == []
    assert capsys.readouterr().out == f"Statement is  dbo.sp_get_files_for_dqf @fntid={fnt}\n"


def test_expected_rows_of_a_group(metacon, fnt, unique, capsys):
    tracking = [f"a-{unique}", f"b-{unique}", f"c-{unique}"]
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": t, "File_Id": f"{t}-f"} for t in tracking])
    Dbwriters(metacon).fn_update_row_cnt_new([
        {"filename": "a.csv", "row_cnt": 5, "file_id": f"{tracking[0]}-f"},
        {"filename": "b.csv", "row_cnt": 7, "file_id": f"{tracking[1]}-f"}])
    capsys.readouterr()
    reader = Dbreader(metacon)

    group = "|".join(tracking[:2])
    assert reader.fn_get_no_rows(group, fnt) == 12
    assert capsys.readouterr().out == (
        f"fn_get_no_rows query is  dbo.sp_get_no_rows @Tracking_Id={group}, @fnt_id={fnt}\n"
        "True\n")
    # A file without a reported count counts as NULL, which reads 0.
    assert reader.fn_get_no_rows(Tracking_id=tracking[2], fnt_id=fnt) == 0


def test_expected_rows_count_only_the_files_of_the_run(metacon, fnt, unique, capsys):
    # One tracking id, landed three times: a run reads the pending files, and a file
    # that an earlier run completed under the same id is never counted again.
    t, other = f"t-{unique}", f"o-{unique}"
    writer, reader = Dbwriters(metacon), Dbreader(metacon)

    def land(file_id, rows, tracking=t):
        metaseed.put_pending_files(metacon, fnt, [{"Tracking_Id": tracking, "File_Id": file_id}])
        writer.fn_update_row_cnt_new([{"filename": "f.csv", "row_cnt": rows, "file_id": file_id}])

    def complete(run, ids=t):
        run_sql(metacon, f"SELECT dbo.mark_files_validated('{ids}', 'Completed', '{run}-{fnt}')")

    land(f"{t}-1", 5)
    assert reader.fn_get_no_rows(t, fnt) == 5
    complete("run1")
    assert reader.fn_get_no_rows(t, fnt) == 5
    land(f"{t}-2", 2)
    land(f"{t}-3", 3)
    land(f"{other}-1", 4, other)
    assert reader.fn_get_no_rows(t, fnt) == 5   # the two pending files, not run1's
    assert reader.fn_get_no_rows(f"{t}|{other}", fnt) == 9
    complete("run2", f"{t}|{other}")
    assert reader.fn_get_no_rows(f"{t}|{other}", fnt) == 9
    assert reader.fn_get_no_rows(t, fnt) == 5
    land(f"{t}-4", 0)
    complete("run3")
    assert reader.fn_get_no_rows(t, fnt) == 0
    capsys.readouterr()


# One group's pending files (path, row_cnt) and the rows read from them: each landed
# file counts once, whichever pending paths name it; a folder's count holds the rows of
# every file read in it.
ONE_COUNT_A_FILE = [
    ("one path pending twice", [("/Volumes/in/a.csv", 5), ("/Volumes/in/a.csv", 5),
                                ("/Volumes/in/b.csv", 2)], 7),
    ("one file spelt five ways", [("/Volumes/in/a.csv", 5), ("dbfs:/Volumes/in/a.csv", 5),
                                  ("dbfs:///Volumes//in/./a.csv", 5), ("/dbfs/Volumes/in/a.csv", 5),
                                  ("DBFS:/Volumes/in/x/../a.csv", 5)], 5),
    ("a folder and a file in it", [("/Volumes/in/day/", 80), ("/Volumes/in/day/a.csv", 50)], 80),
    ("the file first, its folder spelt otherwise", [("/Volumes/in/day/a.csv", 50),
                                                    ("dbfs:/Volumes/in/day", 80)], 80),
    ("a folder, a partition folder and a file in that", [
        ("/Volumes/in/day", 9), ("/Volumes/in/day/k=1/", 4), ("/Volumes/in/day/k=1/a.csv", 3)], 9),
    ("a folder pending twice", [("/Volumes/in/day/", 80), ("/Volumes/in/day/", 80)], 80),
    ("names that only begin alike", [("/Volumes/in/day", 3), ("/Volumes/in/day2/a.csv", 4),
                                     ("/Volumes/in/day.csv", 5)], 12),
    ("another file system", [("/Volumes/in/a.csv", 5), ("file:/Volumes/in/a.csv", 6)], 11),
    ("a folder named dbfs beside a file of the same name", [
        ("/Volumes/in/a.csv", 5), ("/Volumes/in/dbfs/a.csv", 2), ("/dbfs/Volumes/in/dbfs/a.csv", 2),
        ("/Volumes/dbfs/in/a.csv", 4)], 11),
    ("no path", [(None, 1), (None, 2)], 3),
    ("no count", [("/Volumes/in/a.csv", None), ("/Volumes/in/a.csv", None)], 0),
]


@pytest.mark.parametrize("files, rows", [c[1:] for c in ONE_COUNT_A_FILE],
                         ids=[c[0] for c in ONE_COUNT_A_FILE])
def test_expected_rows_count_each_landed_file_once(metacon, fnt, unique, files, rows):
    t = f"t-{unique}"
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": t, "To_DL_Layer": path, "File_Id": f"{t}-{i}", "job_run_id": t}
        for i, (path, _) in enumerate(files)])
    Dbwriters(metacon).fn_update_row_cnt_new([
        {"filename": "f", "row_cnt": n, "file_id": f"{t}-{i}"} for i, (_, n) in enumerate(files)])
    reader = Dbreader(metacon)
    assert reader.fn_get_no_rows(t, fnt) == rows
    # The same once a run took the files and its end update marked them.
    listing = reader.fn_get_files_for_dqf(fnt)
    query_rows(metacon, "select dbo.sp_take_files_for_dqf(?, ?, ?)::text", fnt, "run", json.dumps(listing))
    query_rows(metacon, "select dbo.mark_files_validated(?, 'completed', ?)::text", t, f"run-{fnt}")
    assert reader.fn_get_no_rows(t, fnt) == rows


def test_a_run_marks_only_the_pending_files_it_took(metacon, fnt, unique, capsys):
    # Files land under one tracking id while a run of it goes (after it listed its
    # files, before its end update): they stay pending for the next run, which reads
    # them, and neither run counts the other's files.
    t = f"t-{unique}"
    reader = Dbreader(metacon)

    def land(name, rows):
        path = f"/Volumes/in/{unique}/{name}"
        file_id = f"{t}-{name}"
        metaseed.put_pending_files(metacon, fnt, [
            {"Tracking_Id": t, "To_DL_Layer": path, "File_Id": file_id, "job_run_id": t}])
        return {"filename": name, "row_cnt": rows, "file_id": file_id}

    def run(job, counted):
        listing = reader.fn_get_files_for_dqf(fnt)
        query_rows(metacon, "select dbo.sp_take_files_for_dqf(?, ?, ?)::text", fnt, job,
                   json.dumps(listing))
        yield listing
        Dbwriters(metacon).fn_update_row_cnt_new(counted)
        # the end update as the run-log writer makes it
        query_rows(metacon, "select dbo.sp_update_log_T_file_deltas_dqf_validation("
                            "?, '{}', 'Silver', '/Volumes/silver/', 'completed', 'completed', 'None',"
                            " 'DQFValidation', ?)::text", f"{job}-{fnt}", t)
        yield reader.fn_get_no_rows(t, fnt)

    def status():
        return query_rows(metacon, "select to_dl_layer, dqf_status, dqf_tracking_id,"
                                   " row_cnt::text from dbo.t_file_info where fnt_id = ?"
                                   " order by pk_file_info_id", fnt)

    a, b = land("a.csv", 5), land("b.csv", 2)
    first = run("run1", [a, b])
    assert [f["File_Id"] for f in next(first)] == [a["file_id"], b["file_id"]]
    c = land("c.csv", 3)
    metaseed.put_pending_files(metacon, fnt, [   # a.csv landed again, the same record
        {"Tracking_Id": t, "To_DL_Layer": f"/Volumes/in/{unique}/a.csv", "File_Id": a["file_id"],
         "job_run_id": t}])
    assert next(first) == 7
    path = f"/Volumes/in/{unique}/"
    assert status() == [(path + "a.csv", "completed", f"run1-{fnt}", "5"),
                        (path + "b.csv", "completed", f"run1-{fnt}", "2"),
                        (path + "c.csv", None, None, None),
                        (path + "a.csv", None, None, "5")]

    second = run("run2", [c, a])
    assert [f["File_Id"] for f in next(second)] == [c["file_id"], a["file_id"]]
    assert next(second) == 8
    assert [s[1:3] for s in status()] == [("completed", f"run1-{fnt}")] * 2 + \
        [("completed", f"run2-{fnt}")] * 2
    assert reader.fn_get_files_for_dqf(fnt) == []
    capsys.readouterr()


def test_expected_rows_without_row_is_none(metacon, fnt, unique, capsys):
    assert Dbreader(metacon).fn_get_no_rows(f"nothing-{unique}", fnt) is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("fn_get_no_rows query is  dbo.sp_get_no_rows") and lines[1] == "True"
    assert lines[2:] == [f"dbo.sp_get_no_rows @Tracking_Id=nothing-{unique}, @fnt_id={fnt} "
                         "returned no row, so there is no value to read"]


def test_expected_column_count(metacon, fnt, capsys):
    reader = Dbreader(metacon)
    metaseed.put_template(metacon, fnt, file_settings=[FILE_SETTINGS, {"Total_columns": 9}])
    assert reader.fn_get_no_columns_new(fntid=fnt) == 9
    metaseed.put_template(metacon, fnt, file_settings={"File_Type": "csv"})
    assert reader.fn_get_no_columns_new(fnt) == 0
    assert capsys.readouterr().out == ""
    metaseed.put_template(metacon, fnt)
    assert reader.fn_get_no_columns_new(fnt) is None
    assert capsys.readouterr().out == (
        "dbo.sp_get_no_columns_new returned no row, so there is no value to read\n")


def test_xml_tags_give_one_empty_record_each(metacon, fnt, capsys):
    metaseed.put_template(metacon, fnt, xml_tags=[{"xml_tag": t} for t in ("a", "b", "c")])
    tags = Dbreader(metacon).fn_get_tags_xml(fnt_id=fnt)
    assert tags == [{}, {}, {}] and len({id(t) for t in tags}) == 3
    assert Dbreader(metacon).fn_get_tags_xml("none" + fnt) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("method, args, before", [
    ("fn_get_files_for_dqf", ("x",), ["Statement is  dbo.sp_get_files_for_dqf @fntid=x"]),
    ("fn_get_no_rows", ("a|b", "x"), ["fn_get_no_rows query is  dbo.sp_get_no_rows "
                                      "@Tracking_Id=a|b, @fnt_id=x"]),
    ("fn_get_no_columns_new", ("x",), []),
    ("fn_get_tags_xml", ("x",), []),
])
def test_failing_connection_is_printed_and_gives_none(closed_con, capsys, method, args, before):
    assert getattr(Dbreader(closed_con), method)(*args) is None
    out = capsys.readouterr().out
    assert out.splitlines()[:len(before)] == before
    assert out[len("\n".join(before)):].lstrip("\n").startswith("An error occurred while calling")
    assert "This connection has been closed." in out


class Interrupting:
    def prepareCall(self, sql):
        raise KeyboardInterrupt


def test_an_interruption_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        Dbreader(Interrupting()).fn_get_no_columns_new("x")
