"""DQFValidator: construction, what the module binds, the set-up of a run, the grouping
of pending files and the runs that end before any group."""

import uuid

import IPython
import pytest

from session_support import query_rows
from standins import records, sparkconf

from .batch_support import put_template

qualityrun = pytest.importorskip("velmora.qualityrun")

BOUND = ["uuid", "pd", "SparkSession", "lit", "current_timestamp", "utilityfunction", "Dbreader",
         "Dbwriters", "Dbconfigreaders", "DeltaTableLoad", "Movefiles", "AttributeValidator",
         "masterdata", "Data_masking", "DBconnection", "commonlogs"]


def test_constructor_keeps_its_five_arguments_and_touches_nothing(monkeypatch):
    monkeypatch.setattr(qualityrun, "SparkSession", None)  # no session is looked up
    v = qualityrun.DQFValidator("erp", {"h": 1}, None, FNT_ID="32", FileTemplate="orders")
    assert vars(v) == {"SourceSystem": "erp", "HierarchyFlag": {"h": 1}, "IOTFlag": None,
                       "FNT_ID": "32", "FileTemplate": "orders"}


@pytest.mark.parametrize("args, kwargs", [
    (("erp", False, False, "32"), {}),
    (("erp", False, False, "32", "orders"), {"Extra": 1}),
    (("erp", False, False, "32", "orders", "x"), {}),
])
def test_constructor_takes_exactly_five_arguments(args, kwargs):
    with pytest.raises(TypeError):
        qualityrun.DQFValidator(*args, **kwargs)


def test_module_binds_its_collaborators_by_name():
    from velmora import relocator, rulegate, sqllink

    for name in BOUND:
        assert hasattr(qualityrun, name), name
    assert qualityrun.Movefiles is relocator.Movefiles
    assert qualityrun.AttributeValidator is rulegate.AttributeValidator
    assert qualityrun.DBconnection is sqllink.DBconnection


def test_local_platform_gives_jobs_the_platform_utilities(spark, monkeypatch):
    """Outside a notebook (no shell) the run's utilities handle is DBUtils on the session."""
    from pyspark.dbutils import DBUtils
    from velmora.hosthandles import getsparkutils

    settings = sparkconf.spark_settings(lake_root="/tmp/lake", metastore="/tmp/ms")
    assert settings["spark.databricks.service.client.enabled"] == "true"
    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    assert isinstance(getsparkutils(spark).dbutils, DBUtils)


def test_run_without_pending_files_sets_the_session_and_writes_nothing(spark, metacon, template):
    put_template(metacon, template)
    spark.conf.set("spark.sql.shuffle.partitions", "7")

    assert template.validator().validate() is None

    assert spark.conf.get("spark.sql.legacy.timeParserPolicy") == "EXCEPTION"
    # This Spark refuses "auto": the partition count stays and adaptive execution sizes
    # the shuffle partitions.
    assert spark.conf.get("spark.sql.shuffle.partitions") == "7"
    assert spark.conf.get("spark.sql.adaptive.enabled") == "true"
    assert spark.conf.get("spark.sql.adaptive.coalescePartitions.enabled") == "true"
    assert query_rows(metacon, "select count(*) from dbo.t_file_deltas where fnt_id = ?",
                      template.fnt_id) == [("0",)]


def test_configuration_is_read_even_without_pending_files(metacon, template):
    """A template without a quality-flag row fails every run, pending files or not."""
    put_template(metacon, template)
    query_rows(metacon, "delete from dbo.t_mst_fnt_dqf_flags where fnt_id = ? returning 1",
               template.fnt_id)
    with pytest.raises(Exception) as failure:
        template.validator().validate()
    assert any("step: configuration" in n for n in failure.value.__notes__)


# ---------------------------------------------------------------- recording collaborators

class Recorder:
    """Collects the calls of the collaborators that stand in for the real ones."""

    def __init__(self):
        self.calls = []


def recording_run(monkeypatch, spark, records, *, file_type="csv", dqf=False, rows=3):
    """Runs with the real metadata connection and a recording stand-in for every other
    collaborator; `records` are the pending files the reader returns."""
    rec = Recorder()
    config = {
        "file_read_configs": {"File_Type": file_type},
        "dqf_needed": {"DQF_Needed": dqf},
        "path": {k: f"/Volumes/{k}/" for k in ("Bronze-Success", "Bronze-Error", "Bronze-Cache",
                                                 "Silver-Success")},
    }

    class Reader:
        def __init__(self, con):
            pass

        def fn_get_files_for_dqf(self, fnt_id):
            rec.calls.append(("pending", fnt_id))
            return records

        def fn_get_no_rows(self, tracking, key):
            rec.calls.append(("expected", tracking, key))
            return 5

    class Writers:
        def __init__(self, con):
            pass

        def fn_insert_delta_summary_logs(self, *args):
            rec.calls.append(("summary",) + args)

    class Log:
        def __init__(self, dbcon, **kw):
            rec.calls.append(("log", kw["key"], kw["FNT_ID"]))

        def fn_insert_delta_logs(self, **kw):
            rec.calls.append(("start", kw["ref_tracking_ids"], kw["file"]["fnt_id"]))

        def fn_update_delta_logs_new(self, **kw):
            rec.calls.append(("update", kw["to_dl_layer"], kw["ref_tracking_ids"]))

        def fn_add_alerts(self, *args):
            rec.calls.append(("alert",) + args)

    class Configs:
        def __init__(self, con, fnt_id, source, dest, system):
            pass

        def getall_configs(self):
            return config

    class Mover:
        def __init__(self, *args):
            pass

        def fn_move_baddf_silver(self, baddf, path, file_template, uf):
            rec.calls.append(("bad rows", baddf.count(), file_template))

    class Intake:
        def __init__(self, dbwrite, dbread, job, tracking, config, files, iot, spark1, mv, track):
            rec.calls.append(("intake", tracking, files, track.split("-", 5)[-1]))

        def fn_readFiles(self):
            return spark.range(rows).withColumnRenamed("id", "n")

    class Rules:
        def __init__(self, **kw):
            rec.calls.append(("rules", kw["temp_file_name"].split("_", 1)[1]))

    class Masking:
        def __init__(self, gooddf, config, spark1):
            rec.calls.append(("mask", gooddf.columns))

        def data_mask(self):
            return "masked"

    class Load:
        def __init__(self, config, targetpath, maskdf, spark1):
            rec.calls.append(("load", targetpath, maskdf))

        def table_load(self):
            pass

    for name, cls in dict(Dbreader=Reader, Dbwriters=Writers, commonlogs=Log, Dbconfigreaders=Configs,
                          Movefiles=Mover, masterdata=Intake, AttributeValidator=Rules,
                          Data_masking=Masking, DeltaTableLoad=Load).items():
        monkeypatch.setattr(qualityrun, name, cls)
    return rec


def pending_record(fnt_id, tracking, file_id, path):
    return records.pending_file(tracking, path, fnt_id, tracking, file_id)


def test_groups_by_template_id_in_ascending_text_order(spark, monkeypatch):
    records = [pending_record("7", "t1", "a", "/p/a.csv"), pending_record("12", "t2", "b", "/p/b.csv"),
               pending_record(None, "t3", "c", "/p/c.csv"), pending_record("7", "t4", "d", "/p/d.csv"),
               pending_record("7", "t1", "e", "/p/e.csv")]
    rec = recording_run(monkeypatch, spark, records)

    qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()

    intakes = [c for c in rec.calls if c[0] == "intake"]
    assert [(c[2], c[3]) for c in intakes] == [
        ([["b", "/p/b.csv"]], "12"),
        ([["a", "/p/a.csv"], ["d", "/p/d.csv"], ["e", "/p/e.csv"]], "7")]
    assert intakes[0][1] == "t2"
    assert sorted(intakes[1][1].split("|")) == ["t1", "t4"]
    # both groups use the run's one configuration and close with their own summary
    summaries = [c for c in rec.calls if c[0] == "summary"]
    assert [(s[1], s[2], s[3], s[4]) for s in summaries] == [("t2", 5, 3, 0), (intakes[1][1], 5, 3, 0)]
    job = summaries[0][5].rsplit("-", 1)[0]
    assert uuid.UUID(job).version == 4 and str(uuid.UUID(job)) == job
    assert [s[5] for s in summaries] == [f"{job}-12", f"{job}-7"]


def test_group_without_validation_masks_and_loads_every_row(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.csv")], rows=4)

    qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()

    kinds = [c[0] for c in rec.calls]
    assert kinds == ["log", "pending", "start", "rules", "intake", "mask", "load", "update",
                     "expected", "summary"]
    assert ("mask", ["n", "id"]) in rec.calls  # the rows got their row key
    assert ("load", "/Volumes/Silver-Success/orders", "masked") in rec.calls
    assert rec.calls[-1][1:5] == ("t1", 5, 4, 0)


def test_unsupported_file_type_closes_the_group_without_reading(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.xlsx")],
                        file_type="xlsx")

    qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()

    assert [c for c in rec.calls if c[0] in ("start", "update", "summary", "intake", "rules")] == [
        ("start", "t1", "7"), ("update", "Bronze", "t1"), ("update", "Silver", "t1"),
        ("summary", "t1", 5, 0, 0, rec.calls[-1][5])]


def test_failed_pending_file_read_ends_the_run_with_an_error_that_says_so(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, None)

    with pytest.raises(RuntimeError, match="pending files of template '7' could not be read") as failure:
        qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()

    assert failure.value.__notes__ == ["DQFValidator.validate: template '7', step: grouping"]
    assert not [c for c in rec.calls if c[0] == "start"]


def test_pending_file_without_tracking_id_fails_before_any_group(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.csv"),
                                             pending_record("7", None, "b", "/p/b.csv")])

    with pytest.raises(TypeError, match="template '7' has a Tracking_Id that is not text"):
        qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()
    assert not [c for c in rec.calls if c[0] == "start"]


def test_template_id_that_is_not_text_fails_where_it_is_joined(spark, monkeypatch):
    """The alert's tracking id joins the instance's template id to text."""
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.csv")], dqf=True)

    class FailingRules:
        def __init__(self, **kw):
            pass

        def fn_getattributesValidation(self, data):
            return data.limit(1), data, spark.createDataFrame([], "id string")

    monkeypatch.setattr(qualityrun, "AttributeValidator", FailingRules)
    v = qualityrun.DQFValidator("erp", False, False, 7, "orders")
    with pytest.raises(TypeError, match="can only concatenate str") as failure:
        v.validate()
    assert failure.value.__notes__ == ["DQFValidator.validate: template 7, group '7', step: alert"]
    assert ("bad rows", 1, "orders") in rec.calls
    assert not [c for c in rec.calls if c[0] in ("mask", "summary")]


class RulesReturning:
    """A rule engine whose result is given: (bad rows, error-reason rows) as row counts."""

    def __init__(self, spark, bad, errors, all_bad=False):
        self.spark, self.bad, self.errors, self.all_bad = spark, bad, errors, all_bad

    def __call__(self, **kw):
        return self

    def fn_getattributesValidation(self, data):
        reasons = self.spark.createDataFrame([(str(i), "n", "CheckNull") for i in range(self.errors)],
                                             "id string, column string, Validationtype string")
        good = data.limit(0) if self.all_bad else data
        return data.limit(self.bad), good, reasons


def test_quality_flag_on_without_failing_rows_only_masks_and_loads(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.csv")], dqf=True)
    monkeypatch.setattr(qualityrun, "AttributeValidator", RulesReturning(spark, 0, 0))

    qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()

    assert [c[0] for c in rec.calls if c[0] in ("bad rows", "alert", "mask", "load", "summary")] == [
        "mask", "load", "summary"]
    assert rec.calls[-1][1:5] == ("t1", 5, 3, 0)


def test_every_row_failing_loads_nothing_and_still_completes(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.csv")], dqf=True)
    monkeypatch.setattr(qualityrun, "AttributeValidator", RulesReturning(spark, 3, 0, all_bad=True))

    qualityrun.DQFValidator("erp", False, False, "7", "orders").validate()

    assert [c[0] for c in rec.calls if c[0] in ("bad rows", "alert", "mask", "load", "update")] == [
        "bad rows", "alert", "update"]
    assert [c for c in rec.calls if c[0] == "alert"][0][1:4] == ("7", "DQF_FAILURE_RECORDS", "")
    assert rec.calls[-1][1:5] == ("t1", 5, 0, 3)


def test_each_validate_is_a_run_of_its_own(spark, monkeypatch):
    rec = recording_run(monkeypatch, spark, [pending_record("7", "t1", "a", "/p/a.csv")])
    v = qualityrun.DQFValidator("erp", False, False, "7", "orders")

    v.validate()
    v.validate()

    tracks = [c[5] for c in rec.calls if c[0] == "summary"]
    assert len(tracks) == 2 and tracks[0] != tracks[1]
    assert len([c for c in rec.calls if c[0] == "log"]) == 2  # a run-log writer per run
