"""Helpers of the lake storage tests: template configurations, recording writers, a
fixed clock and paths inside the test's lake root."""

import datetime
import os
from pathlib import Path

import pytest

from standins import metaseed, records


def column_rule(name, operation="column", **values):
    """One ColumnRuleRecord: every key present, integers where the reader gives them."""
    return records.column_rule(name, operation,
                               **{"Expected_Precision": 0, "Expected_Scale": 0, **values})


def layer_paths(unique):
    """A template's layer paths, as the configuration reader builds them."""
    return {
        "Bronze-Success": f"/Volumes/tolvane_dev/bronze/src_{unique}/success/",
        "Bronze-Error": f"/Volumes/tolvane_dev/bronze/src_{unique}/error/",
        "Silver-Error": f"/Volumes/tolvane_dev/silver/src_{unique}/error/",
    }


def template_config(unique, rules=None, db_name=None, table_name="orders"):
    return {
        "deltalake_configs": {"DbName": db_name or f"sales{unique}", "TabelName": table_name,
                              "KeyColumns": None},
        "schema": rules if rules is not None else [column_rule("order_id"), column_rule("amount")],
        "path": layer_paths(unique),
    }


class RecordingRunLog:
    """Stands in for the run-log writer (commonlogs): records every alert."""

    def __init__(self, fail=None):
        self.alerts = []
        self.fail = fail

    def fn_add_alerts(self, fnt_id, alert_type, remarks, tracking_id, file_id):
        self.alerts.append((fnt_id, alert_type, remarks, tracking_id, file_id))
        if self.fail:
            raise self.fail


class RecordingStatusWriter:
    """Stands in for the status writer (Dbwriters): records any call made on it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
        return record


def fix_clock(monkeypatch, *fields):
    """Fixes the local clock of the date-partition path at datetime(*fields)."""
    from velmora import toolbox

    moment = datetime.datetime(*fields)
    monkeypatch.setattr(toolbox, "clock", lambda: moment)
    return moment


def lake_file(lake_root, path):
    """The local file behind a lake path ("/Volumes/...", "dbfs:/...")."""
    path = path.removeprefix("dbfs:")
    return Path(lake_root) / path.lstrip("/")


def land_file(lake_root, path, text="a,b\n1,2\n"):
    local = lake_file(lake_root, path)
    local.parent.mkdir(parents=True, exist_ok=True)
    local.write_text(text)
    return local


def local_ctime(local):
    return datetime.datetime.fromtimestamp(int(os.stat(local).st_ctime)).strftime(
        "%Y-%m-%d %H:%M:%S")


@pytest.fixture
def utilities(spark):
    from velmora.toolbox import utilityfunction

    return utilityfunction("metadata-connection", "Bronze", "Silver", "sap")


@pytest.fixture
def mover_parts(spark, utilities, unique):
    """Everything a mover is built from, with recording writers."""
    config = template_config(unique)
    return dict(dbasecon=RecordingStatusWriter(), uf=utilities, config=config,
                source_dl_layer="Bronze", dest_dl_layer="Silver", path=config["path"],
                fileTemplate=f"orders_{unique}", spark=spark, FNT_ID="32",
                dbwriter=RecordingRunLog(), SourceSystem="sap")


@pytest.fixture
def mover(mover_parts):
    from velmora.relocator import Movefiles

    return Movefiles(**mover_parts)


class Attempts:
    """Runs of one template as the run log and the pending-file records know them: each
    run logs its start on pending files and, when its group finished, its end row (which
    also marks those files as done)."""

    def __init__(self, spark, dbconnection, metacon, fnt_id):
        self.spark, self.dbconnection, self.metacon, self.fnt_id = spark, dbconnection, metacon, fnt_id

    def land(self, tracking_id, *paths):
        metaseed.put_pending_files(self.metacon, self.fnt_id, [
            {"Tracking_Id": tracking_id, "To_DL_Layer": p, "File_Id": f"{tracking_id}-{n}",
             "job_run_id": tracking_id} for n, p in enumerate(paths)])

    def journal(self, job):
        from velmora.runjournal import commonlogs

        return commonlogs(self.dbconnection, "sap", "Silver", "DQFValidation", self.fnt_id, job,
                          False, "orders", self.spark)

    def start(self, job, tracking_ids):
        with self.journal(job) as journal:
            journal.fn_insert_delta_logs({"file_id": 0, "filepath": "/b/", "fnt_id": self.fnt_id},
                                         job, "pipe", "Bronze", tracking_ids)

    def finish(self, job, tracking_ids):
        with self.journal(job) as journal:
            journal.fn_update_delta_logs_new(
                {"file_id": 0, "filepath": "/s/", "fnt_id": self.fnt_id}, job, "Silver", "/s/",
                "completed", "completed", ref_tracking_ids=tracking_ids)
