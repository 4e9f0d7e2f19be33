"""Helpers of the Delta loading tests: template configurations, Silver tables made
beforehand (the loaders never create them) and read-backs."""

from delta.tables import DeltaTable

from standins import records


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
