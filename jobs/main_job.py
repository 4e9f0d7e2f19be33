"""The main job on the local platform: a whole batch quality run of a sample template.

Puts the sample template "orders" into the metadata database (file settings, quality
flag, the target table and its MERGE key, a rule of every kind, a masked column, the
Bronze and Silver layer paths), lands its three csv files in the template's Bronze
success area as pending files, makes sure its Silver table exists, and then runs

    DQFValidator(source system, hierarchy flag, IoT flag, template id, file template).validate()

which reads the landed files, checks them against the template's rules, appends the
error reasons to the metadata database's "T_LOG_error_reason_data", keeps the bad rows
in the bad-row Delta table with an alert, masks the customer column of the good rows
and merges them into the Silver table, and records the run log and summary. The job
then prints where the good rows, bad rows and error reasons went.

Running it again works: the configuration is replaced, the files land again and become
pending again unless they still are, the MERGE updates the orders that are already in
the Silver table, and the bad rows and error reasons of the new run are added under its
own run id.

    bash scripts/run.sh [--master spark://127.0.0.1:27077]
"""

import argparse
import os
import shutil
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
from standins import metaseed, records, sparkconf  # noqa: E402

SAMPLE_DIR = Path(__file__).resolve().parent / "sample"
SILVER_SCHEMA = records.SILVER_SCHEMA
ERROR_REASON_TABLE = "T_LOG_error_reason_data"

# Where each layer keeps its areas (shared by every template).
LAYER_PATHS = metaseed.LAYER_PATHS

# The Silver table of the sample: the columns of the landed files as they are read
# (a column with a value that is no number or date is text), and the columns a MERGE
# keeps for each row (when it was inserted, and that it is the current version).
SILVER_COLUMNS = ("order_id INT, customer STRING, email STRING, order_date STRING, "
                  "amount STRING, country STRING, sku STRING, slots_used INT, slots_free INT, "
                  "start_date TIMESTAMP, end_date TIMESTAMP, current_status INT")


@dataclass(frozen=True)
class Sample(Template):
    """The sample template: its ids, names and the files that land for it."""

    fnt_id: str = "9001"
    source_system: str = "erp"
    file_template: str = "orders"
    db_name: str = "sales"
    table_name: str = "orders"
    data_files: tuple = tuple(sorted(SAMPLE_DIR.glob("orders_day*.csv")))


SAMPLE = Sample()


def _column(name, datatype, nullable=1, **values):
    values.setdefault("Is_Maskable", 0)
    return records.column_rule(name, Expected_Datatype=datatype, Is_Nullable=nullable,
                               Is_Unique=0, group_no=1, **values)


def sample_configuration(sample):
    """The sections of the sample template's configuration: one rule of every kind."""
    rules = [records.attribute_rule(name, columns, group_no=1) for name, columns in (
        ("CheckNull", "order_id, customer"),                 # both must be present
        ("length", "customer"),                              # at most 30 characters
        ("Datatype", "order_id, amount, slots_used, slots_free"),
        ("DateFormatCheck", "order_date"),                   # yyyy-MM-dd
        ("CheckRegex", "email"),                             # name@domain.tld
        ("check_value_length", "country"),                   # three-letter code
        ("Checkuniquerow", "order_id"),                      # a row sent twice
        ("Check_required_values", "sku"),                    # SKU-...-EU
        ("CheckColumnCount", "slots_used, slots_free"),      # a crate has ten slots
        ("check_value_range", "amount"),                     # 0 to 10000
    )]
    return dict(
        file_settings=dict(Total_columns=9, delimiter=",", is_header_present=True,
                           File_Type="csv", Duplicatecheck_Needed=0),
        dqf_flags=dict(DQF_Needed=True, Duplicatecheck_Needed=False),
        delta_table=dict(DbName=sample.db_name, TabelName=sample.table_name,
                         KeyColumns="order_id", DbLoadType="merge"),
        column_rules=[
            _column("order_id", "int", 0),
            _column("customer", "string", 0, Expected_Length=30, Is_Maskable=1, Mask_Value="Token"),
            _column("email", "string", Expected_Regex=r"^[^@ ]+@[^@ ]+\.[a-z]+$"),
            _column("order_date", "date", Expected_DatetimeFormat="yyyy-MM-dd"),
            _column("amount", "decimal", Expected_Precision=12, Expected_Scale=2,
                    Expected_startrange="0", Expected_endrange="10000"),
            _column("country", "string", Expected_Length=3),
            _column("sku", "string", Expected_startvalue="SKU-", Expected_endvalue="-EU"),
            _column("slots_used", "int"),
            _column("slots_free", "int"),
        ],
        attribute_rules=rules,
    )


lake_file = sparkconf.lake_file  # the local file behind a lake path


_query = metaseed.query_rows  # rows of a parameterised query, as tuples of text


def _pending_paths(con, fnt_id):
    return {row[0] for row in _query(con, "SELECT to_dl_layer FROM dbo.t_file_info"
                                          " WHERE fnt_id = ? AND dqf_status IS NULL", fnt_id)}


def seed(spark, con, lake_root, sample=SAMPLE):
    """Puts the sample template into the metadata database, lands its files and makes
    sure its Silver table exists.

    Safe to repeat: the configuration and the layer paths are replaced, the files are
    copied again and each is made pending only when it is not pending already (a run
    that failed leaves its files pending)."""
    metaseed.put_template(con, sample.fnt_id, **sample_configuration(sample))
    for layer, areas in LAYER_PATHS.items():
        metaseed.put_layer_paths(con, layer, **areas)

    pending = _pending_paths(con, sample.fnt_id)
    landing_id = str(uuid.uuid4())
    for data_file in sample.data_files:
        path = sample.landed_path(data_file)
        landed = lake_file(lake_root, path)
        landed.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(data_file, landed)
        if path not in pending:
            metaseed.put_pending_files(con, sample.fnt_id, [{
                "Tracking_Id": landing_id, "To_DL_Layer": path,
                "File_Id": f"{Path(data_file).stem}-{landing_id[:8]}", "job_run_id": landing_id}])

    spark.sql(f"CREATE SCHEMA IF NOT EXISTS {SILVER_SCHEMA}")
    spark.sql(f"CREATE TABLE IF NOT EXISTS {sample.silver_table} ({SILVER_COLUMNS}) USING DELTA "
              f"LOCATION '{sample.area('Silver', 'success')}{sample.file_template}'")


def _number(text):
    return int(text) if text is not None else 0


def report(spark, con, sample, job_run_id):
    """What the run `job_run_id` recorded and where its rows went, as a dict."""
    track = f"{job_run_id}-{sample.fnt_id}"
    summaries = _query(con, "SELECT expected_rows, gooddf_count, baddf_count, duplicate_data_cnt"
                            " FROM dbo.t_delta_summary_logs WHERE tracking_id = ?", track)
    landed = sum(_number(s[0]) for s in summaries)
    good = sum(_number(s[1]) for s in summaries)
    bad = sum(_number(s[2]) for s in summaries)
    duplicates = sum(_number(s[3]) for s in summaries)
    reasons = _query(con, 'SELECT count(*) FROM dbo.t_log_error_reason_data'
                          ' WHERE "tracking_id" = ?', job_run_id)[0][0]
    bad_rows = 0
    if spark.catalog.tableExists(sample.bad_row_table):
        bad_rows = (spark.table(sample.bad_row_table)
                    .where(F.col("tracking_id") == job_run_id).count())
    silver_rows = spark.table(sample.silver_table).count()
    return dict(job_run_id=job_run_id, groups=len(summaries), landed=landed, good=good, bad=bad,
                duplicates=duplicates, error_reasons=int(reasons), bad_rows=bad_rows,
                silver_rows=silver_rows)


def run(spark, lake_root, sample=SAMPLE):
    """Seeds the sample template, runs its batch on `spark`, prints where its rows went
    and returns the report (see `report`)."""
    database, con = metadata_connection(spark)
    try:
        seed(spark, con, lake_root, sample)
        job_run_id = validated_run(con, sample)
        if job_run_id is None:
            return None
        result = report(spark, con, sample, job_run_id)
    finally:
        con.close()
    silver = sample.area("Silver", "success") + sample.file_template
    bad_area = sample.area("Silver", "error") + sample.file_template
    print(f"run {result['job_run_id']} of template {sample.fnt_id}: rows landed {result['landed']}, "
          f"good {result['good']}, bad {result['bad']}, duplicates removed {result['duplicates']}")
    print(f"good rows: customer masked, merged by order_id into {sample.silver_table} at {silver} "
          f"({result['silver_rows']} rows in the table)")
    print(f"bad rows: {result['bad_rows']} rows of this run in {sample.bad_row_table} at {bad_area}")
    print(f"error reasons: {result['error_reasons']} rows of this run in {ERROR_REASON_TABLE} of "
          f"the metadata database {database}, tracking_id {result['job_run_id']}")
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description="The main job: a batch quality run of the sample template.")
    parser.add_argument("--master", help="Spark master to run on, such as the local cluster's "
                        "spark://127.0.0.1:27077 (default: spark.master of the Spark configuration)")
    args = parser.parse_args(argv)
    lake_root = os.environ.get("VELMORA_LAKE_ROOT")
    if not lake_root:
        raise SystemExit("VELMORA_LAKE_ROOT is not set: run the job through scripts/run.sh")
    builder = SparkSession.builder.appName("dqf-validator")
    if args.master:
        builder = builder.master(args.master)
    spark = builder.getOrCreate()
    try:
        run(spark, lake_root)
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
