"""The main job on the local platform: a data-quality run of a sample template.

Puts a sample template into the metadata database (file settings, quality flag, table
settings, column and attribute rules, the Bronze and Silver layer paths and one pending
file), lands its csv under the template's Bronze success area, and then runs the steps
of a batch run as far as the package has them today:

- run identifiers, the session settings of a run, the metadata connection (a token
  from the identity endpoint) and the readers and writers built on it;
- the pending files and the template's configuration;
- per template group: the run-log start row, the read of the landed files, the row
  key, the rule engine, the bad rows to the bad-row table with their alert, and the
  run-log end row, expected row count and summary row.

The landed-file intake, the error-reason table append, masking and the Delta load of
the good rows are not built yet: a plain csv read stands in for the intake and the
rest is skipped (the job says so in one line). The job ends with a short summary.

Running it again works: the template's configuration is replaced, the landed csv is
copied again and the file is made pending again unless it still is.

    bash scripts/run.sh
"""

import os
import shutil
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from pyspark.dbutils import DBUtils  # noqa: E402
from pyspark.errors import IllegalArgumentException  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from standins import metaseed, records  # noqa: E402
from velmora.metaquery import Dbreader  # noqa: E402
from velmora.relocator import Movefiles  # noqa: E402
from velmora.rulegate import AttributeValidator  # noqa: E402
from velmora.runjournal import commonlogs  # noqa: E402
from velmora.settingsfetch import Dbconfigreaders  # noqa: E402
from velmora.sqllink import DBconnection  # noqa: E402
from velmora.statuspost import Dbwriters  # noqa: E402
from velmora.toolbox import utilityfunction  # noqa: E402

SCOPE = "zuq-prd-scope"
SOURCE_LAYER = "Bronze"
DEST_LAYER = "Silver"
RUN_LOG_KEY = "DQFValidation"
ALERT_TYPE = "DQF_FAILURE_RECORDS"
SUPPORTED_FILE_TYPES = ("csv", "txt", "json", "xml", "parquet")
SILVER_SCHEMA = "tolvane_dev.silver"
SAMPLE_DIR = Path(__file__).resolve().parent / "sample"

# Where each layer keeps its areas, relative to /Volumes/ (shared by every template;
# "{sourcesystem}" becomes the source system's name).
LAYER_PATHS = {
    SOURCE_LAYER: dict(success="tolvane_dev/bronze/{sourcesystem}/success",
                       error="tolvane_dev/bronze/{sourcesystem}/error",
                       cache="tolvane_dev/bronze/{sourcesystem}/cache"),
    DEST_LAYER: dict(success="tolvane_dev/silver/{sourcesystem}/success",
                     error="tolvane_dev/silver/{sourcesystem}/error",
                     cache="tolvane_dev/silver/{sourcesystem}/cache"),
}

NOT_BUILT = ("not built yet, so not done: the landed-file intake (a plain csv read stands in), "
             "the error-reason table append, masking and the Delta load of the good rows")


@dataclass(frozen=True)
class Sample:
    """The sample template: its ids, names and the csv that lands for it."""

    fnt_id: str = "9001"
    source_system: str = "erp"
    file_template: str = "orders"
    db_name: str = "sales"
    table_name: str = "orders"
    data_file: Path = SAMPLE_DIR / "orders.csv"

    @property
    def landed_path(self):
        """The landed file's lake path, in the template's Bronze success area."""
        area = LAYER_PATHS[SOURCE_LAYER]["success"].replace("{sourcesystem}", self.source_system)
        return f"/Volumes/{area}/{self.file_template}/{self.data_file.name}"


SAMPLE = Sample()


def _column_rule(name, datatype, nullable, **values):
    return records.column_rule(name, Expected_Datatype=datatype, Is_Nullable=nullable,
                               Is_Unique=0, Is_Maskable=0, group_no=1, **values)


def _attribute_rule(name, columns):
    return records.attribute_rule(name, columns, group_no=1)


def sample_configuration(sample):
    """The sections of the sample template's configuration."""
    return dict(
        file_settings=dict(Total_columns=5, delimiter=",", is_header_present=True,
                           File_Type="csv", Duplicatecheck_Needed=0),
        dqf_flags=dict(DQF_Needed=True, Duplicatecheck_Needed=False),
        delta_table=dict(DbName=sample.db_name, TabelName=sample.table_name,
                         KeyColumns="order_id", DbLoadType="append"),
        column_rules=[
            _column_rule("order_id", "int", 0),
            _column_rule("customer", "string", 0, Expected_Length=40),
            _column_rule("order_date", "date", 1, Expected_DatetimeFormat="yyyy-MM-dd"),
            _column_rule("amount", "decimal", 1, Expected_Precision=12, Expected_Scale=2,
                         Expected_startrange="0", Expected_endrange="10000"),
            _column_rule("note", "string", 1, Expected_Length=200),
        ],
        attribute_rules=[
            _attribute_rule("CheckNull", "order_id, customer"),
            _attribute_rule("Datatype", "order_id, customer, order_date, amount, note"),
            _attribute_rule("DateFormatCheck", "order_date"),
            _attribute_rule("check_value_range", "amount"),
        ],
    )


def lake_file(lake_root, lake_path):
    """The local file behind a lake path ("/Volumes/..." lies under the lake root)."""
    return Path(lake_root) / lake_path.removeprefix("dbfs:").lstrip("/")


def seed(spark, con, lake_root, sample=SAMPLE):
    """Puts the sample template into the metadata database and lands its csv.

    Safe to repeat: the configuration and the layer paths are replaced, the csv is
    copied again (a run may have moved it) and the file is made pending only when it
    is not pending already (a run that failed leaves it pending)."""
    metaseed.put_template(con, sample.fnt_id, **sample_configuration(sample))
    for layer, areas in LAYER_PATHS.items():
        metaseed.put_layer_paths(con, layer, **areas)

    landed = lake_file(lake_root, sample.landed_path)
    landed.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(sample.data_file, landed)

    pending = Dbreader(con).fn_get_files_for_dqf(sample.fnt_id)
    if pending is None:
        raise RuntimeError(f"the pending files of template {sample.fnt_id} could not be read "
                           "(the reason is printed above)")
    if not any(record["To_DL_Layer"] == sample.landed_path for record in pending):
        landing_id = str(uuid.uuid4())
        metaseed.put_pending_files(con, sample.fnt_id, [{
            "Tracking_Id": landing_id, "To_DL_Layer": sample.landed_path,
            "File_Id": uuid.uuid4().hex[:12], "job_run_id": landing_id}])

    # The workspace's silver schema, which the bad-row tables live in.
    spark.sql(f"CREATE SCHEMA IF NOT EXISTS {SILVER_SCHEMA}")


def apply_run_settings(spark):
    """The session settings of a batch run. A runtime that refuses "auto" partitions
    leaves partition sizing to Spark's adaptive execution, which is what it asks for."""
    spark.conf.set("spark.sql.legacy.timeParserPolicy", "EXCEPTION")
    try:
        spark.conf.set("spark.sql.shuffle.partitions", "auto")
    except IllegalArgumentException:
        pass


def group_pending(records):
    """Pending files by template id (ascending): ([File_Id, To_DL_Layer] pairs, the
    group's distinct tracking ids joined with "|")."""
    files, tracking = {}, {}
    for record in records:
        key = record["FNT_Id"]
        if key is None:
            continue
        files.setdefault(key, []).append([record["File_Id"], record["To_DL_Layer"]])
        ids = tracking.setdefault(key, [])
        if record["Tracking_Id"] not in ids:
            ids.append(record["Tracking_Id"])
    for key, ids in tracking.items():
        if any(i is None for i in ids):
            raise ValueError(f"a pending file of template {key} has no tracking id")
    keys = sorted(files)
    return {k: files[k] for k in keys}, {k: "|".join(tracking[k]) for k in keys}


def read_landed(spark, list_of_files):
    """The group's landed csv files in one read, as the delimited-text reader reads
    them, persisted as the intake returns its rows."""
    paths = [pair[1] for pair in list_of_files]
    return (spark.read.format("csv").option("inferSchema", "true").option("header", "true")
            .option("multiline", "true").load(paths).persist())


def process_group(ctx, key, list_of_files, tracking_ids):
    """One template group: run-log start, read, rules, bad rows and alert, run-log end,
    expected row count and summary. Returns the group's counts."""
    job_run_id, path, config_dict = ctx["job_run_id"], ctx["path"], ctx["config_dict"]
    dbwriter, dbread, dbwrite, uf, mv = (ctx[k] for k in ("dbwriter", "dbread", "dbwrite",
                                                           "uf", "mv"))
    sample = ctx["sample"]

    def file_record(area):
        return {"file_id": 0, "filepath": path[area], "fnt_id": key}

    dbwriter.fn_insert_delta_logs(file=file_record("Bronze-Success"), job_id=job_run_id,
                                  pipeline_run_id=ctx["pipeline_run_id"],
                                  from_dl_layer=SOURCE_LAYER, ref_tracking_ids=tracking_ids)
    dqf_check = bool(config_dict["dqf_needed"]["DQF_Needed"])
    file_type = config_dict["file_read_configs"]["File_Type"]

    counts = dict(read=0, good=0, bad=0, errors=0)
    data = None
    if file_type in SUPPORTED_FILE_TYPES:
        validator = AttributeValidator(config=config_dict, temp_file_path=path["Bronze-Cache"],
                                       temp_file_name=f"{job_run_id}_{key}", spark=ctx["spark"],
                                       job_run_id=job_run_id)
        if file_type not in ("csv", "txt"):
            raise NotImplementedError(f"template {key}: reading {file_type} files needs the "
                                      "landed-file intake, which is not built yet")
        data = read_landed(ctx["spark"], list_of_files)
        counts["read"] = data.count()

    if data is None:
        dbwriter.fn_update_delta_logs_new(file=file_record("Bronze-Error"), job_id=job_run_id,
                                          to_dl_layer=SOURCE_LAYER,
                                          to_dl_layer_path=path["Bronze-Error"],
                                          validation_status="completed",
                                          ref_tracking_ids=tracking_ids)
    elif not dqf_check:
        # Without the quality check every row is good; the rows get their row key on
        # their way to masking and loading, which are not built yet.
        counts["good"] = counts["read"]
    else:
        baddf, gooddf, error_df = validator.fn_getattributesValidation(uf.fn_addindex(data))
        counts["good"] = gooddf.count()
        counts["bad"] = baddf.count()
        counts["errors"] = error_df.count()

    if counts["bad"] > 0:
        mv.fn_move_baddf_silver(baddf, path, sample.file_template, uf)
        dbwriter.fn_add_alerts(key, ALERT_TYPE, "", f"{job_run_id}-{sample.fnt_id}", "")
    if data is not None:
        print(NOT_BUILT)

    dbwriter.fn_update_delta_logs_new(file=file_record("Silver-Success"), job_id=job_run_id,
                                      to_dl_layer=DEST_LAYER,
                                      to_dl_layer_path=path["Silver-Success"],
                                      validation_status="completed",
                                      copy_activity_status="completed",
                                      ref_tracking_ids=tracking_ids)
    expected_rows = dbread.fn_get_no_rows(tracking_ids, key)
    dbwrite.fn_insert_delta_summary_logs(tracking_ids, expected_rows, counts["good"],
                                         counts["bad"], f"{job_run_id}-{key}")
    if data is not None:
        data.unpersist()
    return counts


def bad_row_counts(spark, mv, job_run_id):
    """(name, rows, rows of this run) of the template's bad-row table; no rows when the
    table does not exist yet."""
    name = f"{mv.dbname}.{mv.tablename}_baddfdata"
    quoted = f"{mv.dbname}.`" + f"{mv.tablename}_baddfdata".replace("`", "``") + "`"
    if not spark.catalog.tableExists(quoted):
        return name, 0, 0
    table = spark.table(quoted)
    return name, table.count(), table.where(F.col("tracking_id") == job_run_id).count()


def run(spark, lake_root, sample=SAMPLE):
    """Seeds the sample template and runs its data-quality check on `spark`. Returns
    the run's summary (job_run_id, counts, bad-row table and its row counts)."""
    job_run_id = str(uuid.uuid4())
    pipeline_run_id = str(uuid.uuid4())
    apply_run_settings(spark)

    dbutils = DBUtils(spark)
    server = dbutils.secrets.get(scope=SCOPE, key="QVA-SQLDB-ServerName")
    database = dbutils.secrets.get(scope=SCOPE, key="QVA-SQLDB-DBName")
    dbasecon = DBconnection(database=database, server=server, spark1=spark)
    con = dbasecon.fn_get_connection()
    seed(spark, con, lake_root, sample)

    dbread = Dbreader(con)
    dbwrite = Dbwriters(con)
    dbwriter = commonlogs(dbasecon, sourceName=sample.source_system, dest_dl_layer=DEST_LAYER,
                          key=RUN_LOG_KEY, FNT_ID=sample.fnt_id, job_run_id=job_run_id,
                          HierarchyFlag=False, FileTemplate=sample.file_template, spark1=spark)
    list_of_batches = dbread.fn_get_files_for_dqf(sample.fnt_id)
    config_dict = Dbconfigreaders(con, sample.fnt_id, SOURCE_LAYER, DEST_LAYER,
                                  sample.source_system).getall_configs()
    uf = utilityfunction(con, SOURCE_LAYER, DEST_LAYER, sample.source_system)
    path = config_dict["path"]
    mv = Movefiles(dbwrite, uf, config_dict, SOURCE_LAYER, DEST_LAYER, path,
                   sample.file_template, spark, sample.fnt_id, dbwriter, sample.source_system)
    if list_of_batches is None:
        raise RuntimeError(f"the pending files of template {sample.fnt_id} could not be read "
                           "(the reason is printed above)")

    batches_files, ref_tracking_ids = group_pending(list_of_batches)
    ctx = dict(spark=spark, sample=sample, job_run_id=job_run_id,
               pipeline_run_id=pipeline_run_id, config_dict=config_dict, path=path,
               dbread=dbread, dbwrite=dbwrite, dbwriter=dbwriter, uf=uf, mv=mv)
    totals = dict(read=0, good=0, bad=0, errors=0)
    for key, list_of_files in batches_files.items():
        counts = process_group(ctx, key, list_of_files, ref_tracking_ids[key])
        for name, value in counts.items():
            totals[name] += value

    table, table_rows, run_rows = bad_row_counts(spark, mv, job_run_id)
    print(f"run {job_run_id} of template {sample.fnt_id}: {len(batches_files)} group(s), "
          f"rows read {totals['read']}, bad {totals['bad']}, good {totals['good']}, "
          f"error-reason rows {totals['errors']}")
    print(f"bad-row table {table}: {table_rows} rows, {run_rows} of them from this run")
    return dict(job_run_id=job_run_id, groups=len(batches_files), **totals,
                bad_row_table=table, bad_row_table_rows=table_rows, bad_rows_of_run=run_rows)


def main():
    lake_root = os.environ.get("VELMORA_LAKE_ROOT")
    if not lake_root:
        raise SystemExit("VELMORA_LAKE_ROOT is not set: run the job through scripts/run.sh")
    spark = SparkSession.builder.appName("dqf-validator").getOrCreate()
    try:
        run(spark, lake_root)
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
