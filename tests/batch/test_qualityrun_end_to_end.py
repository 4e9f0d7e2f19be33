"""The batch run end to end on the local platform: landed files in the lake, the
template's configuration in the metadata database, and everything the run writes read
back from where it lands (Silver table, bad-row table, error-reason table, run log,
alerts and summary)."""

import pytest
from pyspark.sql import functions as F

from session_support import SCOPE, load_state, open_metadata_connections, query_rows

from .batch_support import (ORDER_COLUMNS, FILE_A, FILE_B, alerts, create_silver_table, error_reasons, lake_file,
                            land, pending, put_template, run_ids, run_log, summary, the_run)

qualityrun = pytest.importorskip("velmora.qualityrun")

SILVER_DDL = "order_id INT, customer STRING, order_date STRING, amount DOUBLE, updated INT"
EXPECTED_TAGS = {
    2: ["CheckNull_customer"],
    3: ["DateFormatCheck_order_date"],
    4: ["check_value_range_amount"],
    5: ["DateFormatCheck_order_date", "check_value_range_amount"],
}


def bad_rows(spark, t, job):
    """{order_id: sorted failure tags} and the row keys of the run's bad rows."""
    rows = (spark.table(t.bad_row_table).where(F.col("tracking_id") == job)
            .select("id", "order_id", "column_success").collect())
    tags = {int(r.order_id): sorted(r.column_success.strip("[]").split(", ")) for r in rows}
    return tags, {r.id for r in rows}


def test_landed_files_are_checked_split_and_loaded(spark, lake_root, metacon, template, capfd,
                                                   scope_secrets):
    t = template
    # the customer column of the good rows is encrypted with the template's Fernet key
    columns = [dict(c, Is_Maskable=1, Mask_Value="Encryption") if c["Expected_Columnname"] == "customer"
               else c for c in ORDER_COLUMNS]
    put_template(metacon, t, duplicate_check=1, key_columns="order_id", timestamp_column="updated",
                 columns=columns)
    create_silver_table(spark, t, SILVER_DDL)
    land(metacon, lake_root, t, "a.csv", FILE_A, tracking_id=f"land-{t.unique}")
    land(metacon, lake_root, t, "b.csv", FILE_B, tracking_id=f"land-{t.unique}")

    t.validator().validate()
    job = the_run(metacon, t)

    # good rows in the Silver table, with the later version of order 1
    loaded = spark.table(t.silver_table).collect()
    assert {r.order_id: r.amount for r in loaded} == {1: 260.0, 6: 10.0, 7: 20.0}
    assert not {r.customer for r in loaded} & {"Alba", "Fjord", "Grove"}
    # bad rows in the bad-row table, each with its failure tags
    tags, bad_ids = bad_rows(spark, t, job)
    assert tags == EXPECTED_TAGS
    # one error-reason row per failing row, column and rule, all of one append
    reasons = error_reasons(metacon, job)
    assert sorted((r[1], r[2]) for r in reasons) == [
        ("amount", "check_value_range"), ("amount", "check_value_range"), ("customer", "CheckNull"),
        ("order_date", "DateFormatCheck"), ("order_date", "DateFormatCheck")]
    assert {r[0] for r in reasons} == bad_ids
    assert {r[3] for r in reasons} == {"-1"} and len({r[4] for r in reasons}) == 1

    bronze, silver_area = t.area("Bronze", "success"), t.area("Silver", "success")
    ref = f"land-{t.unique}"
    assert run_log(metacon, t, job) == [
        ("start", "Bronze", None, None, None, bronze, ref),
        ("dqf_validation", "Silver", silver_area, "completed", "completed", silver_area, ref)]
    assert alerts(metacon, t, job) == [("DQF_FAILURE_RECORDS", t.fnt_id, "", "")]
    # conservation: landed rows = good + bad + duplicates removed
    assert summary(metacon, t, job) == [("8", "3", "4", "1")]
    # the files are done, and they stay where they landed
    assert pending(metacon, t) == []
    assert all(lake_file(lake_root, p).exists() for p in t.landed)
    # nothing the run or its collaborators printed holds a secret
    printed = "".join(capfd.readouterr())
    scope = load_state("secrets.json")["scopes"][SCOPE]
    for key in ("QVA-SQLDB-DBPassword", "QVA-SPN-ClientSecret", "QVA-SPN-ClientId",
                f"fernet-key-{t.fnt_id}"):
        assert scope[key] not in printed


def test_without_the_quality_flag_every_row_is_loaded(spark, lake_root, metacon, template):
    t = template
    put_template(metacon, t, dqf=False)
    create_silver_table(spark, t, "order_id INT, customer STRING, order_date DATE, amount DOUBLE, "
                                  "updated INT")
    land(metacon, lake_root, t, "b.csv", FILE_B)

    t.validator().validate()
    job = the_run(metacon, t)

    assert sorted(r.order_id for r in spark.table(t.silver_table).collect()) == [1, 6, 7]
    assert error_reasons(metacon, job) == []
    assert alerts(metacon, t, job) == []
    assert not spark.catalog.tableExists(t.bad_row_table)
    assert summary(metacon, t, job) == [("3", "3", "0", "0")]


class RunIds:
    """Stands for the module's uuid: hands out new uuid4 values and keeps them, so a
    test knows the run's id (the first) even when the run logged nothing."""

    def __init__(self):
        import uuid

        self.made, self._uuid = [], uuid

    def uuid4(self):
        self.made.append(self._uuid.uuid4())
        return self.made[-1]


def test_without_a_silver_table_the_run_is_refused_before_it_reads_a_file(
        spark, lake_root, metacon, template, monkeypatch):
    """The loader never creates its table: the run asks for it before it reads any file,
    refuses naming it, stores nothing and leaves the files pending; once the table
    exists, the next run takes them."""
    t = template
    put_template(metacon, t)
    landed = [land(metacon, lake_root, t, "a.csv", FILE_A), land(metacon, lake_root, t, "b.csv", FILE_B)]
    ids = RunIds()
    monkeypatch.setattr(qualityrun, "uuid", ids)
    before = open_metadata_connections(spark, metacon)

    with pytest.raises(Exception, match=f"Delta table {t.silver_table} does not exist; the loader never "
                                        "creates its table") as failure:
        t.validator().validate()

    assert type(failure.value).__name__ == "AnalysisException"
    assert failure.value.__notes__[-1] == f"DQFValidator.validate: template '{t.fnt_id}', step: Silver table"
    assert "no file was read, nothing was stored" in failure.value.__notes__[-2]
    job = str(ids.made[0])
    # Nothing of the run: no run-log row, bad row, error reason or alert; files pending.
    assert run_ids(metacon, t) == []
    assert not spark.catalog.tableExists(t.bad_row_table)
    assert error_reasons(metacon, job) == []
    assert alerts(metacon, t, job) == []
    assert query_rows(metacon, "select count(*)::text from dbo.t_alerts where filenametemplate_id = ?",
                      t.fnt_id) == [("0",)]
    assert pending(metacon, t) == landed
    assert open_metadata_connections(spark, metacon) == before

    create_silver_table(spark, t, SILVER_DDL)
    t.validator().validate()

    job = the_run(metacon, t)
    assert job == str(ids.made[2])
    assert pending(metacon, t) == []
    assert sorted(r.order_id for r in spark.table(t.silver_table).collect()) == [1, 1, 6, 7]
    assert sorted(bad_rows(spark, t, job)[0]) == [2, 3, 4, 5]
    assert len(error_reasons(metacon, job)) == 5
    assert alerts(metacon, t, job) == [("DQF_FAILURE_RECORDS", t.fnt_id, "", "")]
    assert open_metadata_connections(spark, metacon) == before


def test_unsupported_file_type_is_logged_and_left_in_place(spark, lake_root, metacon, template):
    t = template
    put_template(metacon, t, file_type="xlsx")
    create_silver_table(spark, t, SILVER_DDL)
    landed = land(metacon, lake_root, t, "a.xlsx", "not read")

    t.validator().validate()
    job = the_run(metacon, t)

    bronze, error = t.area("Bronze", "success"), t.area("Bronze", "error")
    silver_area = t.area("Silver", "success")
    assert [r[:6] for r in run_log(metacon, t, job)] == [
        ("start", "Bronze", None, None, None, bronze),
        ("dqf_validation", "Bronze", error, "completed", "None", error),
        ("dqf_validation", "Silver", silver_area, "completed", "completed", silver_area)]
    assert [r[1:3] for r in summary(metacon, t, job)] == [("0", "0")]
    assert spark.table(t.silver_table).count() == 0
    assert error_reasons(metacon, job) == [] and alerts(metacon, t, job) == []
    assert lake_file(lake_root, landed).read_text() == "not read"
