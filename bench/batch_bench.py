"""Benchmark of the batch quality run against a plain read and Delta append of its files.

Lands one million rows (by default) as csv files of a template of its own in a lake of
its own, puts the template into the local metadata database (four rules over four
columns; about 1 % of the rows break one of them) and creates its Silver table. Then,
in one Spark session, it times

  * the plain path: the landed files read the way the intake's csv reader reads them
    (header line, inferred types, multiline) and appended once to a new Delta table;
  * the batch run: DQFValidator(...).validate() over the same pending files: intake,
    row key, rules, error-reason append to the metadata database, bad-row table,
    masking (no masked column here), Delta append into the Silver table, run log and
    summary;

and prints both times and their ratio, the Spark jobs each side ran, the driver's peak
resident memory during the batch run, and the run's fixed cost: the time of a second run
of the same template over one landed row. Needs the local platform (scripts/platform.sh
start) and a build with every batch subsystem:

    source scripts/common.sh && .local/venv/bin/python bench/batch_bench.py [--rows 1000000]

With --master spark://127.0.0.1:57077 it runs on the local cluster of scripts/cluster.sh
(executors in processes of their own; the benchmark lake is a folder they see too).

The landed files and tables live in folders of their own on the benchmark lake
(bench/benchkit.py) and are removed at the end; the template's metadata rows stay
under a template id of their own.
"""

from __future__ import annotations

import io
import os
import shutil
import sys
import uuid
from contextlib import redirect_stdout
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from benchkit import arguments, bench_session, best  # noqa: E402
from standins import metaseed, records  # noqa: E402

LAYER_PATHS = metaseed.LAYER_PATHS
FAIL_EVERY = 100  # one row in a hundred breaks a rule
READ_OPTIONS = {"inferSchema": "true", "header": "true", "multiline": "true"}


def column(name, datatype, nullable=1, **values):
    return records.column_rule(name, Expected_Datatype=datatype, Is_Nullable=nullable, Is_Unique=0,
                               Is_Maskable=0, group_no=1, **values)


def put_template(con, fnt_id, db_name):
    for layer, areas in LAYER_PATHS.items():
        metaseed.put_layer_paths(con, layer, **areas)
    metaseed.put_template(
        con, fnt_id,
        file_settings=dict(Total_columns=5, delimiter=",", is_header_present=True, File_Type="csv",
                           Duplicatecheck_Needed=0),
        dqf_flags=dict(DQF_Needed=True, Duplicatecheck_Needed=False),
        delta_table=dict(DbName=db_name, TabelName="orders", KeyColumns="order_id",
                         DbLoadType="append"),
        column_rules=[
            column("order_id", "int", 0),
            column("customer", "string", 0, Expected_Length=20),
            column("order_date", "string", Expected_DatetimeFormat="yyyy-MM-dd"),
            column("amount", "decimal", Expected_Precision=12, Expected_Scale=2,
                   Expected_startrange="0", Expected_endrange="10000"),
            column("region", "string"),
        ],
        attribute_rules=[records.attribute_rule(name, columns, group_no=1) for name, columns in (
            ("CheckNull", "order_id, customer"), ("length", "customer"),
            ("DateFormatCheck", "order_date"), ("check_value_range", "amount"))])


def land(spark, lake_root, folder, rows, files):
    """Writes the rows as `files` csv files under the lake folder; returns their lake paths."""
    from pyspark.sql import functions as F

    i = F.col("id")
    kind = F.when(i % FAIL_EVERY == 0, (i / FAIL_EVERY).cast("long") % 3).otherwise(-1)
    df = spark.range(rows).select(
        (i + 1).cast("int").alias("order_id"),
        F.when(kind == 0, F.lit(None)).otherwise(F.concat(F.lit("customer "), (i % 5000).cast("string")))
         .alias("customer"),
        F.when(kind == 1, F.lit("2024-13-45"))
         .otherwise(F.date_format(F.date_add(F.lit("2024-01-01"), (i % 365).cast("int")), "yyyy-MM-dd"))
         .alias("order_date"),
        F.when(kind == 2, F.lit(20000.5)).otherwise(((i % 9000) + 0.25).cast("double")).alias("amount"),
        F.element_at(F.array(*[F.lit(r) for r in ("north", "south", "east", "west")]),
                     (i % 4 + 1).cast("int")).alias("region"),
    )
    df.repartition(files).write.mode("overwrite").option("header", "true").csv(folder)
    local = Path(lake_root) / folder.lstrip("/")
    return sorted(f"{folder}/{p.name}" for p in local.glob("part-*.csv"))


def spark_jobs(spark):
    """The number of Spark jobs the session has started so far."""
    ids = list(spark.sparkContext.statusTracker().getJobIdsForGroup(None))
    return max(ids) + 1 if ids else 0


class PeakMemory:
    """The peak resident memory of the driver (the JVM, in a local session) and of this
    Python process, in MB: the JVM's while the block runs (its peak is reset at the start
    where the system allows it, else it is the peak since the JVM started), Python's since
    the process started."""

    def __init__(self, spark):
        self.pid = spark.sparkContext._jvm.java.lang.ProcessHandle.current().pid()

    def _jvm_peak(self):
        try:
            for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        except OSError:
            pass
        return None

    def __enter__(self):
        try:
            Path(f"/proc/{self.pid}/clear_refs").write_text("5")
        except OSError:
            pass
        return self

    def __exit__(self, *exc):
        import resource
        self.jvm = self._jvm_peak()
        self.python = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        return False


def main(argv=None) -> int:
    args = arguments(__doc__, argv, files=4, show="the run's printed lines")

    spark, lake_root, done = bench_session("dqf-validator", master=args.master)
    os.environ["VELMORA_LAKE_ROOT"] = str(lake_root)
    tag = uuid.uuid4().hex[:10]
    fnt_id, source, db_name = f"88{tag}", f"bench{tag}", f"bench{tag}"
    own_folders = [lake_root / "Volumes" / "tolvane_dev" / layer / source for layer in ("bronze", "silver")]
    own_folders.append(lake_root / "bench" / tag)
    try:
        from velmora.hosthandles import getsparkutils
        from velmora.qualityrun import DQFValidator
        from velmora.sqllink import DBconnection

        dbutils = getsparkutils(spark).dbutils
        con = DBconnection(
            database=dbutils.secrets.get(scope="zuq-prd-scope", key="QVA-SQLDB-DBName"),
            server=dbutils.secrets.get(scope="zuq-prd-scope", key="QVA-SQLDB-ServerName"),
            spark1=spark).fn_get_connection()
        put_template(con, fnt_id, db_name)

        bronze = f"/Volumes/tolvane_dev/bronze/{source}/success/orders"
        paths = land(spark, lake_root, bronze, args.rows, args.files)
        landing = str(uuid.uuid4())
        metaseed.put_pending_files(con, fnt_id, [
            {"Tracking_Id": landing, "To_DL_Layer": p, "File_Id": f"f{n}", "job_run_id": landing}
            for n, p in enumerate(paths)])
        silver = f"/Volumes/tolvane_dev/silver/{source}/success/orders"
        table = records.silver_table(records.delta_table(db_name, "orders"))
        spark.sql(f"CREATE SCHEMA IF NOT EXISTS {records.SILVER_SCHEMA}")
        spark.sql(f"CREATE TABLE {table} (order_id INT, customer STRING, "
                  f"order_date STRING, amount DOUBLE, region STRING) USING DELTA LOCATION '{silver}'")

        def plain(target):
            reader = spark.read.format("csv")
            for key, value in READ_OPTIONS.items():
                reader = reader.option(key, value)
            reader.load(paths).write.format("delta").mode("append").save(target)

        plain(f"/bench/{tag}/warm-up")  # the first Spark jobs of a session pay for class loading
        targets = iter(range(10))
        plain_seconds, _ = best(lambda: plain(f"/bench/{tag}/plain-{next(targets)}"), repeat=2)

        def validate():
            with redirect_stdout(sys.stdout if args.show_output else io.StringIO()):
                DQFValidator(source, False, False, fnt_id, "orders").validate()

        jobs = spark_jobs(spark)
        plain(f"/bench/{tag}/plain-jobs")
        plain_jobs = spark_jobs(spark) - jobs

        # one timed run: the run takes its pending files, a second would find none
        jobs = spark_jobs(spark)
        with PeakMemory(spark) as memory:
            run_seconds, _ = best(validate, repeat=1)
        run_jobs = spark_jobs(spark) - jobs

        loaded = spark.table(table).count()
        bad = spark.table(f"{table}_baddfdata").count()

        # the fixed cost: the same run over one landed row
        one = land(spark, lake_root, f"{bronze}-one", 1, 1)
        metaseed.put_pending_files(con, fnt_id, [
            {"Tracking_Id": landing, "To_DL_Layer": p, "File_Id": "one", "job_run_id": landing}
            for p in one])
        fixed_seconds, _ = best(validate, repeat=1)

        print(f"rows landed {args.rows} in {len(paths)} files: {loaded} loaded, {bad} bad")
        print(f"plain read + Delta append: {plain_seconds:.1f} s ({plain_jobs} Spark jobs)")
        print(f"DQFValidator.validate:     {run_seconds:.1f} s ({run_jobs} Spark jobs)")
        print(f"ratio validate / plain:    {run_seconds / plain_seconds:.2f}")
        print(f"fixed cost (one row):      {fixed_seconds:.1f} s")
        jvm = "unknown" if memory.jvm is None else f"{memory.jvm:.0f} MB"
        print(f"driver peak RSS:           JVM {jvm} during validate, Python {memory.python:.0f} MB")
        spark.sql(f"DROP TABLE IF EXISTS {table}")
        spark.sql(f"DROP TABLE IF EXISTS {table}_baddfdata")
    finally:
        done()
        for folder in own_folders:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
