"""Dbreader: pending files, expected counts and XML tag rows; failures are printed and
give None, never an exception."""

import pytest

from metadata_support import FILE_SETTINGS
from session_support import run_sql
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
