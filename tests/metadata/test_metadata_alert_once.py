"""The metadata database keeps one alert per alert type, template, tracking id and
file: a re-run of the same landed files after a failure raises no second alert."""

import threading

from metadata_support import rows
from velmora.runjournal import commonlogs


def writer(dbconnection):
    return commonlogs(dbconnection, sourceName="sap", dest_dl_layer="Silver", key="DQFValidation",
                      FNT_ID="32", job_run_id="job", HierarchyFlag=False, FileTemplate="orders",
                      spark1=None)


def stored(metacon, track):
    return rows(metacon, "select alert_validation_type, fk_file_id, remarks from dbo.t_alerts"
                         " where tracking_id = ? order by pk_alert_id", track)


def test_the_same_alert_is_stored_once(dbconnection, metacon, unique, capsys, closing):
    journal = closing(writer(dbconnection))
    track = f"t1|t2-{unique}"
    for attempt in ("first", "second"):
        journal.fn_add_alerts("32", "DQF_FAILURE_RECORDS", f"{attempt} attempt", track, "f1")
    journal.fn_add_alerts("32", "DQF_FAILURE_RECORDS", "another file", track, "f2")
    journal.fn_add_alerts("32", "OTHER_OUTCOME", "another outcome", track, "f1")
    assert stored(metacon, track) == [("DQF_FAILURE_RECORDS", "f1", "first attempt"),
                                      ("DQF_FAILURE_RECORDS", "f2", "another file"),
                                      ("OTHER_OUTCOME", "f1", "another outcome")]
    capsys.readouterr()


def test_two_writers_at_once_store_one_alert(dbconnection, metacon, unique, capsys, closing):
    track = f"t-{unique}"
    journals = [closing(writer(dbconnection)) for _ in range(4)]
    threads = [threading.Thread(target=j.fn_add_alerts,
                                args=("32", "DQF_FAILURE_RECORDS", "", track, "f1"))
               for j in journals]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert stored(metacon, track) == [("DQF_FAILURE_RECORDS", "f1", "")]
    capsys.readouterr()
