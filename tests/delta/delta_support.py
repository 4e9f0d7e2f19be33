"""Helpers of the Delta loading tests: template configurations, Silver tables made
beforehand (the loaders never create them) and read-backs."""

import importlib

from delta.tables import DeltaTable

from standins import records

# The schema of the earlier loader's tables (it names its table <DbName>.<TabelName>).
EARLIER_SCHEMA = "velmora_earlier_tests"


def template_config(unique, *, db="sales", table=None, load_type="append", keys=None,
                    partitions=None, watermarks=None, scd_enabled=None, scd_columns=None,
                    fnt_id=None, duplicate_check=False):
    """A config_dict whose sections the loaders read are filled."""
    return records.config_dict(
        file_read_configs=records.file_settings(fnt_id or f"7{unique}", SCD_Enabled=scd_enabled),
        deltalake_configs=records.delta_table(
            db, table or f"orders_{unique}", KeyColumns=keys, PartitionColumns=partitions,
            WaterMarkColumns=watermarks, DbLoadType=load_type, SCD_Column=scd_columns),
        dqf_needed=records.dqf_flags(Duplicatecheck_Needed=duplicate_check))


def create_table(spark, name, columns, location, partitioned_by=None, rows=None):
    """A Delta table at `location`, optionally with rows (tuples in column order)."""
    parts = f" PARTITIONED BY ({', '.join(partitioned_by)})" if partitioned_by else ""
    spark.sql(f"CREATE TABLE {name} ({columns}) USING delta{parts} LOCATION '{location}'")
    if rows:
        spark.createDataFrame(rows, spark.table(name).schema).write.format("delta") \
            .mode("append").saveAsTable(name)


def table_rows(spark, name, *columns):
    """The table's rows as sorted tuples of the named columns (all when none named)."""
    df = spark.table(name)
    if columns:
        df = df.select(*columns)
    return sorted((tuple(r) for r in df.collect()), key=repr)


def version(spark, name):
    return DeltaTable.forName(spark, name).history(1).select("version").first()[0]


def good_rows(spark, data, schema, failed=True):
    """Rows as the masking pass hands them on: data columns, the row key, the lineage
    columns and, when some row of the batch failed, a null column_success."""
    from pyspark.sql import functions as F

    df = spark.createDataFrame(data, schema)
    df = df.withColumn("id", F.monotonically_increasing_id()) if "id" not in df.columns else df
    df = df.withColumn("Source_file", F.lit("dbfs:/Volumes/x/f.csv")) \
           .withColumn("Tracking_Id", F.lit("trk-1"))
    if failed:
        df = df.withColumn("column_success", F.lit(None).cast("boolean"))
    return df


def loader_table(spark, module, unique, **settings):
    """The config_dict of a template loaded by `module` ("lakesink" or the earlier
    "lakesink2") and its table's name, which is also how the loader's errors name it."""
    if module == "lakesink2":
        spark.sql(f"CREATE SCHEMA IF NOT EXISTS {EARLIER_SCHEMA}")
        config = template_config(unique, db=EARLIER_SCHEMA, table=f"t_{unique}", **settings)
        return config, f"{EARLIER_SCHEMA}.t_{unique}"
    config = template_config(unique, **settings)
    return config, records.silver_table(config)


def load_with(spark, module, config, target, rows):
    """Constructs the loader of `module` and runs its table_load."""
    importlib.import_module(f"velmora.{module}").DeltaTableLoad(config, target, rows, spark).table_load()
