"""The rejected-file move reported to the real metadata database: pending files read by
Dbreader, moved by Movefiles, the alert raised by commonlogs and the moves recorded by
Dbwriters, then read back."""

from lake_support import fix_clock, lake_file, land_file, template_config
from session_support import query_rows
from standins import metaseed
from velmora.metaquery import Dbreader
from velmora.relocator import Movefiles
from velmora.runjournal import commonlogs
from velmora.statuspost import Dbwriters
from velmora.toolbox import utilityfunction


def test_rejected_files_reach_the_metadata_database(spark, dbconnection, metacon, lake_root,
                                                    unique, monkeypatch, capsys, closing):
    fnt, job, template = f"fnt{unique}", f"job-{unique}", f"orders_{unique}"
    landing = f"/Volumes/tolvane_dev/bronze/src_{unique}/landing"
    names = [f"a_{unique}.csv", f"b_{unique}.csv"]
    for name in names:
        land_file(lake_root, f"{landing}/{name}")
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": f"t{i}-{unique}", "To_DL_Layer": f"{landing}/{name}",
         "File_Id": f"f{i}-{unique}", "job_run_id": job} for i, name in enumerate(names)])

    # what the batch run hands the mover and the intake
    pending = Dbreader(metacon).fn_get_files_for_dqf(fnt)
    refs = "|".join(p["Tracking_Id"] for p in pending)
    list_of_files = [[p["File_Id"], p["To_DL_Layer"]] for p in pending]
    journal = closing(commonlogs(dbconnection, "sap", "Silver", "DQFValidation", fnt, job, False,
                                 template, spark))
    config = template_config(unique)
    mover = Movefiles(Dbwriters(metacon), utilityfunction(metacon, "Bronze", "Silver", "sap"),
                      config, "Bronze", "Silver", config["path"], template, spark, fnt, journal,
                      "sap")
    fix_clock(monkeypatch, 2024, 5, 7, 13, 5)
    capsys.readouterr()

    moved = [mover.fn_move_error_files(pair, refs, pair[0]) for pair in list_of_files]

    error_dir = f"/Volumes/tolvane_dev/bronze/src_{unique}/error/{template}/2024/05/07/13/"
    first_dest = error_dir + names[0]
    remarks = "The tracking id is " + refs
    assert capsys.readouterr().out.splitlines()[:12] == [
        f"x is {['', 'Volumes', 'tolvane_dev', 'bronze', f'src_{unique}', 'landing', names[0]]}",
        f"src and dest path are {list_of_files[0]} {first_dest}",
        f"src and dest are {landing}/{names[0]} {first_dest}",
        "File moved to error path",
        "trying to insert  to alerts",
        "alert type DQF_FAILURE_RECORDS",
        f"fnt_id {fnt}",
        f"remarks {remarks}",
        "Statement is  dbo.sp_alert_Handler @Alert_validation_Type=DQF_FAILURE_RECORDS, "
        f"@FilenameTemplate_id={fnt}, @remarks={remarks}, @tracking_id={refs}, "
        f"@FK_File_id=f0-{unique}",
        "False",
        "Error alerts updated successfully",
        "x is " + str(['', 'Volumes', 'tolvane_dev', 'bronze', f'src_{unique}', 'landing',
                       names[1]]),
    ]
    for name in names:
        assert not lake_file(lake_root, f"{landing}/{name}").exists()
        assert lake_file(lake_root, error_dir + name).exists()

    # the alerts, one per file, as the run-log writer stored them
    assert query_rows(metacon, "select alert_validation_type, filenametemplate_id, remarks, fk_file_id"
                         " from dbo.t_alerts where tracking_id = ? order by pk_alert_id", refs) == [
        ("DQF_FAILURE_RECORDS", fnt, remarks, f"f{i}-{unique}") for i in range(2)]

    # the intake reports the moves through the mover's status writer
    mover.dbcon.fn_update_error_status_new(moved)
    assert query_rows(metacon, "select file_id, filename, destpath, ref_tracking_id"
                         " from dbo.t_moved_files where file_id like ? order by pk_moved_file_id",
                f"f_-{unique}") == [
        (f"f{i}-{unique}", name, error_dir + name, refs) for i, name in enumerate(names)]
    assert query_rows(metacon, "select fk_file_id, error_file_path from dbo.t_file_info"
                         " where fnt_id = ? order by fk_file_id", fnt) == [
        (f"f{i}-{unique}", error_dir + name) for i, name in enumerate(names)]
