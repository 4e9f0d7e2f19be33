"""The example of TEMPLATES.md ("Your own template"): a second template written with
psql, landed, run and read back, under names of this test's own. The numbers, reasons
and rows checked here are the ones the guide shows."""

import pytest

from session_support import kept_settings, query_rows

example = pytest.importorskip("jobs.own_template_example")

# What a batch run sets on the shared session (put back after each test).
RUN_SETTINGS = ("spark.sql.legacy.timeParserPolicy", "spark.sql.shuffle.partitions",
                "spark.sql.adaptive.enabled", "spark.sql.adaptive.coalescePartitions.enabled",
                "spark.databricks.delta.schema.autoMerge.enabled")

# The guide's statements, with the values bound.
LATEST_RUN = ("SELECT job_run_id FROM dbo.T_file_deltas"
              " WHERE log_event = 'start' AND fnt_id = ? ORDER BY pk_file_delta_id DESC LIMIT 1")
WITHDRAW = ("UPDATE dbo.T_file_info SET dqf_status = 'withdrawn', dqf_logged_at = now()"
            " WHERE FNT_Id = ? AND To_DL_Layer = ? AND dqf_status IS NULL")


@pytest.fixture(autouse=True)
def session_settings(spark):
    with kept_settings(spark, RUN_SETTINGS):
        yield


@pytest.fixture
def template(unique):
    return example.Parcels(fnt_id=f"9101{unique}", source_system=f"depot{unique}",
                            db_name=f"logistics{unique}")


def test_the_guides_example_stores_what_the_guide_shows(spark, lake_root, metacon, template, capsys):
    found = example.run(spark, lake_root, template)
    job = found["job_run_id"]

    assert (found["expected"], found["good"], found["bad"], found["duplicates"]) == ("12", "4", "8", "0")
    assert found["reasons"] == [
        ("CheckNull", "parcel_id", 1), ("Check_required_values", "tracking_code", 1),
        ("Checkuniquerow", "check_unique_column_values", 1), ("Datatype", "datatypefailed", 1),
        ("DateFormatCheck", "received_on", 1), ("check_value_length", "depot", 1),
        ("check_value_range", "weight_kg", 2)]
    # bad rows: every value as text, tagged with their reasons; "NA" is out of range,
    # "LY" shorter than the fixed minimum of 3, the second 5004 a later copy
    assert sorted(found["bad_rows"], key=str) == sorted([
        (None, "[CheckNull_parcel_id]"), ("5009", "[Check_required_values_tracking_code]"),
        ("5004", "[Checkuniquerow_check_unique_column_values]"), ("5006", "[Datatype_datatypefailed]"),
        ("5007", "[DateFormatCheck_received_on]"), ("5003", "[check_value_length_depot]"),
        ("5002", "[check_value_range_weight_kg]"), ("5008", "[check_value_range_weight_kg]")], key=str)
    assert [(p, str(w), c) for p, _, w, c in found["silver"]] == [
        (5001, "12.50", 1), (5004, "7.25", 1), (5010, "18.00", 1), (5011, "5.50", 1)]
    assert found["silver"][0][1] == "Anxxxxxxg"  # the Token mask of "Anna Berg"
    assert [(event, status) for event, status, _ in found["run_log"]] == [
        ("start", None), ("dqf_validation", "completed")]
    assert [status for _, status in found["files"]] == ["completed"]

    # the run's id, as the guide finds the latest run of a template
    assert query_rows(metacon, LATEST_RUN, template.fnt_id) == [(job,)]
    out = capsys.readouterr().out.splitlines()
    assert (f"run {job} of template {template.fnt_id}: rows 12, good 4, bad 8, duplicates removed 0"
            in out)


def test_a_withdrawn_file_is_no_longer_pending(lake_root, metacon, template):
    example.configure(template)
    example.land(lake_root, template)
    path = template.landed_path(template.data_files[0])
    assert [r[1] for r in query_rows(metacon, "SELECT * FROM dbo.sp_get_files_for_dqf(?)",
                                     template.fnt_id)] == [path]

    stmt = metacon.prepareStatement(WITHDRAW)
    try:
        stmt.setString(1, template.fnt_id)
        stmt.setString(2, path)
        assert stmt.executeUpdate() == 1
    finally:
        stmt.close()
    assert query_rows(metacon, "SELECT * FROM dbo.sp_get_files_for_dqf(?)", template.fnt_id) == []
    assert query_rows(metacon, "SELECT dqf_status FROM dbo.T_file_info WHERE FNT_Id = ?",
                      template.fnt_id) == [("withdrawn",)]
