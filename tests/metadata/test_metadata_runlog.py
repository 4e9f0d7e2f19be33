"""commonlogs: the run log and alerts on the writer's own connection, read back from the
metadata database."""

import threading

import pytest
from py4j.protocol import Py4JJavaError

from metadata_support import ConnectionSource, OverlapWatch, rows
from session_support import open_metadata_connections
from standins import metaseed
from velmora.metaquery import Dbreader
from velmora.runjournal import commonlogs

LOG_COLUMNS = ("log_event, log_key, file_json, file_id, filepath, fnt_id, job_run_id, "
               "pipeline_run_id, tracking_id, ref_tracking_ids, from_dl_layer, to_dl_layer, "
               "to_dl_layer_path, validation_status, copy_activity_status, validation_result")


def make_writer(dbcon, fnt_id="32", key="DQFValidation", spark=None):
    return commonlogs(dbcon, sourceName="ERP", dest_dl_layer="Silver", key=key, FNT_ID=fnt_id,
                      job_run_id="job", HierarchyFlag=False, FileTemplate="orders",
                      spark1=spark)


def log_rows(con, where, value):
    return [dict(zip([c.strip() for c in LOG_COLUMNS.split(",")], r)) for r in rows(
        con, f"select {LOG_COLUMNS} from dbo.t_file_deltas where {where} = ?"
             " order by pk_file_delta_id", value)]


@pytest.fixture(scope="module")
def journal(dbconnection):
    with make_writer(dbconnection) as writer:
        yield writer


def test_each_writer_opens_a_connection_of_its_own(dbconnection, spark, capsys, closing):
    first = closing(make_writer(dbconnection, spark=spark))
    second = closing(make_writer(dbconnection, spark=spark))
    assert first.con.isValid(5) and second.con.isValid(5)
    assert str(first.con) != str(second.con)
    assert capsys.readouterr().out.splitlines() == [str(first.con), str(second.con)]
    assert first.a is dbconnection
    assert (first.key, first.sourceName, first.dest_dl_layer, first.FNT_ID, first.job_run_id,
            first.HierarchyFlag, first.FileTemplate) == (
        "DQFValidation", "ERP", "Silver", "32", "job", False, "orders")
    assert not hasattr(first, "spark1") and not hasattr(first, "spark")


def test_close_ends_the_writers_own_connection(dbconnection, metacon, spark, capsys):
    before = open_metadata_connections(spark, metacon)
    writer = make_writer(dbconnection)
    assert len(open_metadata_connections(spark, metacon)) == len(before) + 1
    assert writer.close() is None
    assert writer.con.isClosed() and not metacon.isClosed()
    assert open_metadata_connections(spark, metacon) == before
    writer.close()  # again: nothing happens

    with make_writer(dbconnection) as block:
        assert not block.con.isClosed()
        assert len(open_metadata_connections(spark, metacon)) == len(before) + 1
    assert block.con.isClosed()
    assert open_metadata_connections(spark, metacon) == before
    capsys.readouterr()


class FailingClose:
    """A connection whose close fails."""

    def close(self):
        raise RuntimeError("close failed")


def test_a_failed_block_keeps_its_own_failure_when_closing_fails_too(capsys):
    writer = make_writer(ConnectionSource(FailingClose))
    with pytest.raises(ZeroDivisionError) as failure:
        with writer:
            1 / 0
    assert failure.value.__context__ is None
    # A block that ended well reports the failure of closing.
    with pytest.raises(RuntimeError, match="close failed"):
        with writer:
            pass
    capsys.readouterr()


def test_construction_needs_a_connection_source():
    # An opened connection or a server name is no DBconnection.
    with pytest.raises(AttributeError, match="fn_get_connection"):
        make_writer("127.0.0.1:25432")


def test_start_row_is_stored(journal, metacon, unique, capsys):
    job = f"job-{unique}"
    record = {"file_id": 0, "filepath": "/Volumes/lake/ERP/bronze/Übersicht/", "fnt_id": "32"}
    journal.fn_insert_delta_logs(file=record, job_id=job, pipeline_run_id="pipe-1",
                                 from_dl_layer="Bronze", ref_tracking_ids="t1|t2")
    assert capsys.readouterr().out == (
        "inset logs functions\n"
        "in func {'file_id': 0, 'filepath': '/Volumes/lake/ERP/bronze/Übersicht/', 'fnt_id': '32'}\n"
        "DQFValidation\n"
        "False\n")
    (row,) = log_rows(metacon, "job_run_id", job)
    assert row["file_json"] == ('{"file_id": 0, "filepath": "/Volumes/lake/ERP/bronze/'
                                '\\u00dcbersicht/", "fnt_id": "32"}')
    assert (row["log_event"], row["log_key"], row["file_id"], row["filepath"], row["fnt_id"],
            row["pipeline_run_id"], row["from_dl_layer"], row["ref_tracking_ids"]) == (
        "start", "DQFValidation", "0", "/Volumes/lake/ERP/bronze/Übersicht/", "32", "pipe-1",
        "Bronze", "t1|t2")


def test_start_row_with_missing_values(journal, metacon, unique):
    journal.fn_insert_delta_logs(None, None, f"pipe-{unique}", "Bronze")
    (row,) = log_rows(metacon, "pipeline_run_id", f"pipe-{unique}")
    assert (row["file_json"], row["file_id"], row["job_run_id"], row["ref_tracking_ids"]) == (
        "null", None, "None", "None")


@pytest.mark.parametrize("fnt_id", [32, "32"])
def test_outcome_row_and_its_tracking_id(dbconnection, metacon, unique, capsys, fnt_id, closing):
    writer = closing(make_writer(dbconnection, fnt_id=fnt_id))
    job = f"job-{unique}"
    capsys.readouterr()
    writer.fn_update_delta_logs_new(
        file={"file_id": 0, "filepath": "/Volumes/lake/silver/", "fnt_id": "32"}, job_id=job,
        to_dl_layer="Silver", to_dl_layer_path="/Volumes/lake/silver/orders",
        validation_status="completed", copy_activity_status="completed",
        ref_tracking_ids="t1|t2")
    assert capsys.readouterr().out == "error----- False\n"
    (row,) = log_rows(metacon, "tracking_id", f"{job}-32")
    assert (row["log_event"], row["log_key"], row["to_dl_layer"], row["to_dl_layer_path"],
            row["validation_status"], row["copy_activity_status"], row["validation_result"],
            row["ref_tracking_ids"], row["filepath"]) == (
        "dqf_validation", "DQFValidation", "Silver", "/Volumes/lake/silver/orders", "completed",
        "completed", "None", "t1|t2", "/Volumes/lake/silver/")


def test_outcome_of_a_group_ends_its_files_pending_state(journal, metacon, unique):
    fnt = "fnt" + unique
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": f"a-{unique}"}, {"Tracking_Id": f"b-{unique}"},
        {"Tracking_Id": f"c-{unique}"}])
    reader = Dbreader(metacon)
    journal.fn_update_delta_logs_new({}, f"job-{unique}", "Silver", "/p",
                                     ref_tracking_ids=f"a-{unique}|b-{unique}")
    assert len(reader.fn_get_files_for_dqf(fnt)) == 3  # no status: still pending
    journal.fn_update_delta_logs_new({}, f"job-{unique}", "Silver", "/p", "completed",
                                     ref_tracking_ids=f"a-{unique}|b-{unique}")
    assert [f["Tracking_Id"] for f in reader.fn_get_files_for_dqf(fnt)] == [f"c-{unique}"]


def test_file_validation_outcome(journal, metacon, unique, capsys):
    job = f"job-{unique}"
    journal.fn_update_delta_logs_newcopy({"file_id": 1}, job, "Bronze", "failed")
    assert capsys.readouterr().out == "False\n"
    (row,) = log_rows(metacon, "tracking_id", f"{job}-32")
    assert (row["log_event"], row["validation_status"], row["copy_activity_status"],
            row["ref_tracking_ids"], row["to_dl_layer_path"], row["file_id"]) == (
        "file_validation", "failed", "None", "None", None, "1")


@pytest.mark.parametrize("method", ["fn_update_delta_logs_new", "fn_update_delta_logs_newcopy"])
def test_outcome_needs_a_text_job_id(journal, capsys, method):
    with pytest.raises(TypeError, match="job_id must be text"):
        getattr(journal, method)({}, None, "Silver", "/p")
    assert capsys.readouterr().out == ""


def test_alert_is_stored(journal, metacon, unique, capsys):
    track = f"job-{unique}-32"
    journal.fn_add_alerts("32", "DQF_FAILURE_RECORDS", "", track, "")
    assert capsys.readouterr().out == (
        "trying to insert  to alerts\n"
        "alert type DQF_FAILURE_RECORDS\n"
        "fnt_id 32\n"
        "remarks \n"
        "Statement is  dbo.sp_alert_Handler @Alert_validation_Type=DQF_FAILURE_RECORDS, "
        f"@FilenameTemplate_id=32, @remarks=, @tracking_id={track}, @FK_File_id=\n"
        "False\n")
    assert rows(metacon, "select alert_validation_type, filenametemplate_id, remarks, fk_file_id"
                         " from dbo.t_alerts where tracking_id = ?", track) == [
        ("DQF_FAILURE_RECORDS", "32", "", "")]


def test_alert_needs_all_five_values(journal, capsys):
    with pytest.raises(TypeError):
        journal.fn_add_alerts("32", "DQF_FAILURE_RECORDS", "")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("method, args, printed", [
    ("fn_insert_delta_logs", ("job", "p", "Bronze"),
     ["inset logs functions", "in func {'ids': {1}}", "DQFValidation"]),
    ("fn_update_delta_logs_new", ("job", "Silver", "/p"), []),
    ("fn_update_delta_logs_newcopy", ("job", "Silver"), []),
])
def test_file_without_json_form_fails_before_the_database(closed_con, capsys, method, args,
                                                          printed):
    # On a closed connection any database work would fail first with the driver's error.
    writer = make_writer(ConnectionSource(lambda: closed_con))
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        getattr(writer, method)({"ids": {1}}, *args)
    assert capsys.readouterr().out.splitlines() == printed


def test_writer_stays_usable_after_a_refused_call(journal, metacon, unique, capsys):
    # The database refuses a text that holds a NUL character.
    with pytest.raises(Py4JJavaError):
        journal.fn_insert_delta_logs({"x": 1}, f"job-{unique}\x00", "p", "Bronze")
    assert capsys.readouterr().out.splitlines()[-1] == "DQFValidation"
    journal.fn_insert_delta_logs({"x": 1}, f"job-{unique}", "p", "Bronze")
    assert [r["file_json"] for r in log_rows(metacon, "job_run_id", f"job-{unique}")] == ['{"x": 1}']


def test_calls_from_two_threads_never_interleave(dbconnection, metacon, unique, capsys, closing):
    source = ConnectionSource(lambda: OverlapWatch(dbconnection.fn_get_connection()))
    writer = closing(make_writer(source))
    (watch,) = source.handed_out
    capsys.readouterr()
    errors = []

    def alerts(name):
        try:
            for i in range(6):
                writer.fn_add_alerts("32", f"T_{name}", f"{name}{i}", f"thr-{unique}", str(i))
        except Exception as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=alerts, args=(n,)) for n in ("a", "b", "c")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == [] and watch.calls == 18 and watch.overlaps == 0
    assert rows(metacon, "select count(*) from dbo.t_alerts where tracking_id = ?",
                f"thr-{unique}") == [("18",)]
    # Every call's six lines stay together.
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 18 * 6
    for start in range(0, len(lines), 6):
        block = lines[start:start + 6]
        assert block[0] == "trying to insert  to alerts" and block[5] == "False"
        name = block[1].removeprefix("alert type T_")
        assert block[3].startswith(f"remarks {name}") and f"@remarks={block[3][8:]}," in block[4]
