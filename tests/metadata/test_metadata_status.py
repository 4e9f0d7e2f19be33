"""Dbwriters: moved-file statuses, row counts and summaries, read back from the
metadata database."""

import json

import pytest
from py4j.protocol import Py4JJavaError

from metadata_support import payloads, rows
from standins import metaseed
from velmora.metaquery import Dbreader
from velmora.statuspost import Dbwriters


@pytest.fixture
def writer(metacon):
    w = Dbwriters(dbcon=metacon)
    assert w.con is metacon
    return w


def test_row_counts_are_stored_and_feed_the_expected_rows(writer, metacon, unique, capsys):
    fnt = "fnt" + unique
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": f"t1-{unique}", "File_Id": f"f1-{unique}"},
        {"Tracking_Id": f"t2-{unique}", "File_Id": f"f2-{unique}"}])
    counts = [{"filename": "Überblick_o'neil.csv", "row_cnt": 3, "file_id": f"f1-{unique}"},
              {"filename": "b.csv", "row_cnt": 0, "file_id": f"f2-{unique}"}]

    assert writer.fn_update_row_cnt_new(final_json=counts) is None
    assert capsys.readouterr().out == "False\n"

    (sent,) = payloads(metacon, "dbo.sp_update_row_cnt_new", unique)
    assert sent == json.dumps(counts) and sent.isascii() and "\\u00dcberblick_o'neil" in sent
    assert rows(metacon, "select filename, row_cnt::text from dbo.t_file_row_counts"
                         " where file_id like ? order by pk_row_count_id", f"f_-{unique}") == [
        ("Überblick_o'neil.csv", "3"), ("b.csv", "0")]
    assert Dbreader(metacon).fn_get_no_rows(f"t1-{unique}|t2-{unique}", fnt) == 3


def test_empty_row_count_list_is_still_sent(writer, metacon):
    before = rows(metacon, "select count(*) from dbo.t_status_payloads"
                           " where procedure_name = 'dbo.sp_update_row_cnt_new' and payload = '[]'")
    writer.fn_update_row_cnt_new([])
    after = rows(metacon, "select count(*) from dbo.t_status_payloads"
                          " where procedure_name = 'dbo.sp_update_row_cnt_new' and payload = '[]'")
    assert int(after[0][0]) == int(before[0][0]) + 1


def test_moved_files_are_stored(writer, metacon, unique, capsys):
    moved = [{"filename": "bad é.csv", "destpath": f"/Volumes/lake/err/{unique}/bad é.csv",
              "ref_tracking_id": "t1|t2", "file_id": f"f-{unique}"}]
    writer.fn_update_error_status_new(moved)
    text = json.dumps(moved)
    assert capsys.readouterr().out == (
        f"update statement for error is  dbo.sp_Update_Error_Status_new @json={text}\n"
        "False\nError file status updated\n")
    assert payloads(metacon, "dbo.sp_Update_Error_Status_new", unique) == [text]
    assert rows(metacon, "select filename, destpath, ref_tracking_id from dbo.t_moved_files"
                         " where file_id = ?", f"f-{unique}") == [
        ("bad é.csv", f"/Volumes/lake/err/{unique}/bad é.csv", "t1|t2")]


def test_group_summary_from_error_summary_and_closing_counts(writer, metacon, unique, capsys):
    track = f"job-{unique}-32"
    summary = [{"ref_tracking_ids": "a|b", "error_row_cnt": 0, "duplicate_data_cnt": 2,
                "expected_length": None, "Tracking_Id": track}]
    writer.fn_update_error_row_cnt_new(summary)
    writer.fn_insert_delta_summary_logs("a|b", None, 0, 7, track)
    assert capsys.readouterr().out == "False\nFalse\nDelta Summary logs updated\n"

    # The error summary went to dbo.sp_insert_delta_summary_logs_new, the closing
    # counts to dbo.sp_update_delta_summary_logs; both completed one row.
    assert payloads(metacon, "dbo.sp_insert_delta_summary_logs_new", track) == [json.dumps(summary)]
    assert rows(metacon, """
        select ref_tracking_ids, error_row_cnt::text, duplicate_data_cnt::text,
               expected_length::text, delta_tracking_id, expected_rows::text,
               gooddf_count::text, baddf_count::text
          from dbo.t_delta_summary_logs where tracking_id = ?""", track) == [
        ("a|b", "0", "2", None, "a|b", None, "0", "7")]


def test_closing_counts_by_keyword_with_text_values(writer, metacon, unique):
    track = f"job-{unique}-7"
    writer.fn_insert_delta_summary_logs(delta_tracking_id="o'brien|x", expected_rows=12,
                                        gooddf_count=10, baddf_count=2, track_id=track)
    assert rows(metacon, "select delta_tracking_id, expected_rows::text, gooddf_count::text,"
                         " baddf_count::text from dbo.t_delta_summary_logs where tracking_id = ?",
                track) == [("o'brien|x", "12", "10", "2")]


def test_measurement_file_reports(writer, metacon, unique, capsys):
    writer.fn_update_error_row_cnt_mdf({"group": unique, "channels": ["Drehzahl ä"]})
    writer.fn_file_info_mdf([{"file": f"{unique}.mf4", "size": 10}])
    writer.fn_insert_delta_summary_logs_mdf(f"d-{unique}", None, 5, 0, "3")
    assert capsys.readouterr().out == "False\nFalse\nFalse\nDelta Summary logs updated\n"
    assert payloads(metacon, "dbo.sp_insert_delta_summary_logs_mdf1", unique) == [
        f'{{"group": "{unique}", "channels": ["Drehzahl \\u00e4"]}}']
    assert payloads(metacon, "dbo.sp_insert_T_file_info_mdf1", unique) == [
        f'[{{"file": "{unique}.mf4", "size": 10}}]']
    assert rows(metacon, "select expected_rows::text, gooddf_count::text, baddf_count::text,"
                         " group_number from dbo.t_delta_summary_logs_mdf"
                         " where delta_tracking_id = ?", f"d-{unique}") == [(None, "5", "0", "3")]


@pytest.mark.parametrize("method", [
    "fn_update_error_status_new", "fn_update_row_cnt_new", "fn_update_error_row_cnt_new",
    "fn_update_error_row_cnt_mdf", "fn_file_info_mdf"])
def test_payload_without_json_form_fails_before_anything(writer, capsys, method):
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        getattr(writer, method)([{"file_id": {1, 2}}])
    assert capsys.readouterr().out == ""


def test_refused_call_propagates_without_the_lines_after_it(writer, capsys):
    # The procedure takes a list of records, not one record.
    with pytest.raises(Py4JJavaError, match="expects a JSON array of records, not object"):
        writer.fn_update_row_cnt_new({"filename": "a.csv", "row_cnt": 1, "file_id": "1"})
    assert capsys.readouterr().out == ""
    with pytest.raises(Py4JJavaError, match="expects a JSON array"):
        writer.fn_update_error_status_new({"filename": "a.csv"})
    out = capsys.readouterr().out
    assert out.startswith("update statement for error is  dbo.sp_Update_Error_Status_new")
    assert "Error file status updated" not in out
    with pytest.raises(Py4JJavaError, match='invalid input syntax for type integer: "many"'):
        writer.fn_insert_delta_summary_logs("a", 1, "many", 0, "t")
    assert capsys.readouterr().out == ""
    # The connection is still usable.
    writer.fn_update_row_cnt_new([])


def test_missing_argument_fails_before_anything(writer, capsys):
    with pytest.raises(TypeError):
        writer.fn_insert_delta_summary_logs("a", 1, 2, 3)
    with pytest.raises(TypeError):
        writer.fn_update_row_cnt_new()
    assert capsys.readouterr().out == ""
