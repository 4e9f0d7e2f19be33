"""Your own template, end to end: the example of TEMPLATES.md on the local platform.

A second template besides the main job's "orders": "parcels" (template id 9101, source
system "depot"). The job

1. writes the template into the metadata database with psql
   (jobs/own_template/template.sql: file settings, flags, Silver table, columns, rules,
   and the layer paths where the database has none);
2. lands its csv file (jobs/own_template/parcels_day1.csv) in the template's Bronze
   success area and makes it pending (jobs/own_template/land.sql);
3. creates its Silver table, unless it exists;
4. runs DQFValidator("depot", False, False, "9101", "parcels").validate();
5. finds the run's id in the run log and prints what the run stored: the summary, the
   error reasons, the bad rows and the Silver table.

Running it again replaces the configuration, lands the file again and runs a new batch.

    source scripts/common.sh && $PY jobs/own_template_example.py
"""

import os
import shutil
import subprocess
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from jobs.jobkit import Template, metadata_connection, validated_run  # noqa: E402
from standins import metaseed, sparkconf  # noqa: E402

HERE = Path(__file__).resolve().parent / "own_template"

# The Silver table: the file's columns (a good row's values must convert to these types:
# the reader gives "12.5" as text when another row of the file holds "NA"), then the
# three columns every MERGE fills.
SILVER_COLUMNS = ("parcel_id INT, depot STRING, recipient STRING, weight_kg DECIMAL(8,2), "
                  "received_on DATE, tracking_code STRING, "
                  "start_date TIMESTAMP, end_date TIMESTAMP, current_status INT")

SUMMARY = ("SELECT expected_rows, gooddf_count, baddf_count, duplicate_data_cnt"
           " FROM dbo.T_delta_summary_logs WHERE Tracking_Id = ?")
REASONS = ('SELECT "Validationtype", "column", count(*) FROM dbo.T_LOG_error_reason_data'
           ' WHERE "tracking_id" = ? GROUP BY 1, 2 ORDER BY 1, 2')
RUN_LOG = ("SELECT log_event, validation_status, coalesce(to_dl_layer_path, filepath)"
           " FROM dbo.T_file_deltas WHERE job_run_id = ? OR tracking_id = ?"
           " ORDER BY pk_file_delta_id")
FILES = "SELECT To_DL_Layer, dqf_status FROM dbo.T_file_info WHERE dqf_tracking_id = ?"


@dataclass(frozen=True)
class Parcels(Template):
    """The example template: its ids, names and the file that lands for it."""

    fnt_id: str = "9101"
    source_system: str = "depot"
    file_template: str = "parcels"
    db_name: str = "logistics"
    table_name: str = "parcels"  # TabelName in template.sql
    data_files: tuple = (HERE / "parcels_day1.csv",)


PARCELS = Parcels()


def psql(sql_file, **variables):
    """Runs a SQL file of jobs/own_template with psql against the metadata database."""
    command = ["bash", str(ROOT / "scripts" / "metadb.sh"), "psql", "-q", "-v", "ON_ERROR_STOP=1"]
    for name, value in variables.items():
        command += ["-v", f"{name}={value}"]
    subprocess.run(command + ["-f", str(HERE / sql_file)], check=True, stdout=subprocess.DEVNULL)


def configure(template):
    psql("template.sql", fnt_id=template.fnt_id, db_name=template.db_name)


def land(lake_root, template):
    """Copies the files into the Bronze success area and makes them pending."""
    landing_id = str(uuid.uuid4())
    for data_file in template.data_files:
        path = template.landed_path(data_file)
        local = sparkconf.lake_file(lake_root, path)
        local.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(data_file, local)
        psql("land.sql", fnt_id=template.fnt_id, landing_id=landing_id,
             file_id=f"{Path(data_file).stem}-{landing_id[:8]}", path=path)


def create_silver_table(spark, template):
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    spark.sql(f"CREATE TABLE IF NOT EXISTS {template.silver_table} ({SILVER_COLUMNS}) USING DELTA "
              f"LOCATION '{template.area('Silver', 'success')}{template.file_template}'")


def results(spark, con, template, job_run_id):
    """What the run `job_run_id` stored, as a dict."""
    query = metaseed.query_rows
    track = f"{job_run_id}-{template.fnt_id}"
    expected, good, bad, duplicates = query(con, SUMMARY, track)[0]
    bad_rows = (spark.table(template.bad_row_table).where(F.col("tracking_id") == job_run_id)
                .select("parcel_id", "column_success").orderBy("column_success").collect())
    silver = spark.table(template.silver_table).orderBy("parcel_id").collect()
    return dict(
        job_run_id=job_run_id, expected=expected, good=good, bad=bad, duplicates=duplicates,
        reasons=[(rule, column, int(n)) for rule, column, n in query(con, REASONS, job_run_id)],
        run_log=query(con, RUN_LOG, job_run_id, track),
        files=query(con, FILES, track),
        bad_rows=[(r.parcel_id, r.column_success) for r in bad_rows],
        silver=[(r.parcel_id, r.recipient, r.weight_kg, r.current_status) for r in silver])


def run(spark, lake_root, template=PARCELS):
    """Configures, lands and runs the template on `spark`; prints and returns what the
    run stored (see `results`), or None when nothing was pending."""
    configure(template)
    land(lake_root, template)
    create_silver_table(spark, template)

    _, con = metadata_connection(spark)
    try:
        job_run_id = validated_run(con, template)
        if job_run_id is None:
            return None
        found = results(spark, con, template, job_run_id)
    finally:
        con.close()
    print(f"run {found['job_run_id']} of template {template.fnt_id}: rows {found['expected']}, "
          f"good {found['good']}, bad {found['bad']}, duplicates removed {found['duplicates']}")
    for rule, column, n in found["reasons"]:
        print(f"error reason: {rule} on {column}: {n}")
    for parcel_id, tags in found["bad_rows"]:
        print(f"bad row in {template.bad_row_table}: parcel_id {parcel_id}: {tags}")
    for parcel_id, recipient, weight, current in found["silver"]:
        print(f"Silver row in {template.silver_table}: parcel_id {parcel_id}, recipient {recipient}, "
              f"weight_kg {weight}, current_status {current}")
    for event, status, path in found["run_log"]:
        print(f"run log: {event} {status} {path}")
    for path, status in found["files"]:
        print(f"file: {path} {status}")
    return found


def main():
    lake_root = os.environ.get("VELMORA_LAKE_ROOT")
    if not lake_root:
        raise SystemExit("VELMORA_LAKE_ROOT is not set: run `source scripts/common.sh` first")
    spark = SparkSession.builder.appName("dqf-validator").getOrCreate()
    try:
        run(spark, lake_root)
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
