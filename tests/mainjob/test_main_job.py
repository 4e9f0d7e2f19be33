"""The main job's sample run, end to end on the session's Spark, lake and the metadata
database: seeding, the rule run, the bad-row table and what the run records."""

import pytest
from pyspark.sql import functions as F

from session_support import query_rows
from jobs import main_job

SETTINGS = ("spark.sql.legacy.timeParserPolicy", "spark.sql.shuffle.partitions")

# The failing rows of jobs/sample/orders.csv and their failure tags.
EXPECTED_BAD = {
    "1003": ["CheckNull_customer"],
    "1004": ["DateFormatCheck_order_date"],
    "1008": ["DateFormatCheck_order_date", "check_value_range_amount"],
    "1009": ["Datatype_datatypefailed"],
    "1011": ["check_value_range_amount"],
}


@pytest.fixture
def sample(unique):
    """The sample template under names of this test's own."""
    return main_job.Sample(fnt_id=f"9001-{unique}", source_system=f"erp{unique}",
                           db_name=f"sales{unique}")


@pytest.fixture
def run_job(spark, lake_root):
    """Runs the job on the session; puts back the session settings that a run sets."""
    saved = {key: spark.conf.get(key, None) for key in SETTINGS}
    yield lambda sample: main_job.run(spark, lake_root, sample)
    for key, value in saved.items():
        if value is None:
            spark.conf.unset(key)
        else:
            spark.conf.set(key, value)


def bad_rows(spark, result):
    """{order_id: sorted failure tags} of the run's rows in the bad-row table."""
    rows = (spark.table(result["bad_row_table"])
            .where(F.col("tracking_id") == result["job_run_id"])
            .select("order_id", "column_success").collect())
    return {r.order_id: sorted(r.column_success.strip("[]").split(", ")) for r in rows}


def pending_files(con, fnt_id):
    return query_rows(con, "select to_dl_layer from dbo.t_file_info"
                           " where fnt_id = ? and dqf_status is null", fnt_id)


def test_sample_run_splits_the_rows_and_records_the_run(spark, lake_root, metacon, sample,
                                                        run_job, capsys):
    result = run_job(sample)
    job = result["job_run_id"]

    assert {k: result[k] for k in ("groups", "read", "bad", "good", "errors")} == dict(
        groups=1, read=12, bad=5, good=7, errors=6)
    table = f"tolvane_dev.silver.{sample.db_name}_orders_baddfdata"
    assert (result["bad_row_table"], result["bad_row_table_rows"], result["bad_rows_of_run"]) == (
        table, 5, 5)
    assert bad_rows(spark, result) == EXPECTED_BAD
    # The bad-row table lies in the template's Silver error area.
    assert (main_job.lake_file(lake_root, f"/Volumes/tolvane_dev/silver/{sample.source_system}"
                                          f"/error/{sample.file_template}") / "_delta_log").is_dir()

    track = f"{job}-{sample.fnt_id}"
    assert query_rows(metacon, "select alert_validation_type, filenametemplate_id, remarks,"
                               " fk_file_id from dbo.t_alerts where tracking_id = ?", track) == [
        ("DQF_FAILURE_RECORDS", sample.fnt_id, "", "")]
    assert query_rows(metacon, "select gooddf_count, baddf_count from dbo.t_delta_summary_logs"
                               " where tracking_id = ?", track) == [("7", "5")]
    silver = f"/Volumes/tolvane_dev/silver/{sample.source_system}/success/"
    assert query_rows(metacon, "select log_event, coalesce(from_dl_layer, to_dl_layer),"
                               " validation_status, copy_activity_status, filepath"
                               " from dbo.t_file_deltas where job_run_id = ? or tracking_id = ?"
                               " order by pk_file_delta_id", job, track) == [
        ("start", "Bronze", None, None, f"/Volumes/tolvane_dev/bronze/{sample.source_system}/success/"),
        ("dqf_validation", "Silver", "completed", "completed", silver)]
    assert pending_files(metacon, sample.fnt_id) == []

    out = capsys.readouterr().out.splitlines()
    assert out.count(main_job.NOT_BUILT) == 1
    assert out[-2:] == [
        f"run {job} of template {sample.fnt_id}: 1 group(s), rows read 12, bad 5, good 7, "
        "error-reason rows 6",
        f"bad-row table {table}: 5 rows, 5 of them from this run"]


def test_second_run_works_after_the_landed_file_was_moved(spark, lake_root, sample, run_job):
    first = run_job(sample)
    main_job.lake_file(lake_root, sample.landed_path).unlink()  # as a mover would take it away

    second = run_job(sample)

    assert second["job_run_id"] != first["job_run_id"]
    assert (second["read"], second["bad"], second["good"], second["errors"]) == (12, 5, 7, 6)
    assert (second["bad_row_table_rows"], second["bad_rows_of_run"]) == (10, 5)
    assert bad_rows(spark, second) == EXPECTED_BAD


def test_seeding_twice_keeps_one_pending_file_and_one_configuration(spark, lake_root, metacon,
                                                                    sample):
    main_job.seed(spark, metacon, lake_root, sample)
    main_job.seed(spark, metacon, lake_root, sample)

    assert pending_files(metacon, sample.fnt_id) == [(sample.landed_path,)]
    assert query_rows(metacon, "select count(*) from dbo.t_mst_fnt_attribute_rules"
                               " where fnt_id = ?", sample.fnt_id) == [("4",)]
    landed = main_job.lake_file(lake_root, sample.landed_path)
    assert landed.read_bytes() == sample.data_file.read_bytes()
