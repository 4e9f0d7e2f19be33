"""The main job: a whole batch run of the sample template on the session's Spark, lake
and the metadata database, and what it prints."""

import pytest
from pyspark.sql import functions as F

from session_support import kept_settings, query_rows

main_job = pytest.importorskip("jobs.main_job")

LANDED, GOOD, BAD = 16, 6, 10
GOOD_ORDERS = [1001, 1002, 1012, 1013, 1014, 1015]
# What a batch run sets on the shared session (put back after each test).
RUN_SETTINGS = ("spark.sql.legacy.timeParserPolicy", "spark.sql.shuffle.partitions",
                "spark.sql.adaptive.enabled", "spark.sql.adaptive.coalescePartitions.enabled",
                "spark.databricks.delta.schema.autoMerge.enabled")


@pytest.fixture(autouse=True)
def session_settings(spark):
    with kept_settings(spark, RUN_SETTINGS):
        yield


@pytest.fixture
def sample(unique):
    """The sample template under names of this test's own."""
    return main_job.Sample(fnt_id=f"9001{unique}", source_system=f"erp{unique}",
                           db_name=f"sales{unique}")


def pending(con, sample):
    return query_rows(con, "select count(*) from dbo.t_file_info"
                           " where fnt_id = ? and dqf_status is null", sample.fnt_id)[0][0]


def test_sample_run_loads_good_rows_and_reports_where_everything_went(spark, lake_root, metacon,
                                                                      sample, capsys):
    result = main_job.run(spark, lake_root, sample)
    job = result["job_run_id"]

    assert {k: result[k] for k in ("groups", "landed", "good", "bad", "duplicates")} == dict(
        groups=1, landed=LANDED, good=GOOD, bad=BAD, duplicates=0)
    assert result["bad_rows"] == BAD
    silver = spark.table(sample.silver_table)
    assert sorted(r.order_id for r in silver.collect()) == GOOD_ORDERS
    # the customer column is masked, the MERGE marks each row current
    alba = silver.where(F.col("order_id") == 1001).collect()[0]
    assert alba.customer != "Alba Foods" and alba.current_status == 1
    reasons = query_rows(metacon, 'select "Validationtype" from dbo.t_log_error_reason_data'
                                  ' where "tracking_id" = ?', job)
    assert len(reasons) == result["error_reasons"]
    assert {r[0] for r in reasons} == {
        "CheckNull", "length", "Datatype", "DateFormatCheck", "CheckRegex", "check_value_length",
        "Checkuniquerow", "Check_required_values", "CheckColumnCount", "check_value_range"}
    assert pending(metacon, sample) == "0"

    out = capsys.readouterr().out.splitlines()
    assert out[-4:] == [
        f"run {job} of template {sample.fnt_id}: rows landed {LANDED}, good {GOOD}, bad {BAD}, "
        "duplicates removed 0",
        f"good rows: customer masked, merged by order_id into {sample.silver_table} at "
        f"/Volumes/tolvane_dev/silver/{sample.source_system}/success/orders "
        f"({result['silver_rows']} rows in the table)",
        f"bad rows: {BAD} rows of this run in {sample.bad_row_table} at "
        f"/Volumes/tolvane_dev/silver/{sample.source_system}/error/orders",
        f"error reasons: {result['error_reasons']} rows of this run in T_LOG_error_reason_data of "
        f"the metadata database velmora_meta, tracking_id {job}"]


def test_later_runs_merge_into_the_same_rows_and_keep_every_runs_bad_rows(spark, lake_root, metacon,
                                                                         sample):
    first = main_job.run(spark, lake_root, sample)
    second = main_job.run(spark, lake_root, sample)
    third = main_job.run(spark, lake_root, sample)

    assert len({first["job_run_id"], second["job_run_id"], third["job_run_id"]}) == 3
    assert (second["landed"], second["good"], second["bad"]) == (LANDED, GOOD, BAD)
    assert third["silver_rows"] == second["silver_rows"] == first["silver_rows"] == len(GOOD_ORDERS)
    assert (second["bad_rows"], second["error_reasons"]) == (BAD, first["error_reasons"])
    # the files land under the same paths every time; each run's bad rows stay, as many
    # as its summary counts
    runs = [first, second, third]
    again = [main_job.report(spark, metacon, sample, r["job_run_id"]) for r in runs]
    assert [(r["bad"], r["bad_rows"]) for r in again] == [(BAD, BAD)] * 3
    assert spark.table(sample.bad_row_table).count() == 3 * BAD
