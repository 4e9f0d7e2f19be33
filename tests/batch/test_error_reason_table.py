"""The error-reason table of the metadata database and Spark's JDBC writer appending to
it through the "jdbc:sqlserver:" driver of the local platform, with the SQL login."""

from pathlib import Path

from pyspark.sql import functions as F

from session_support import query_rows, run_sql

SQL_FILE = Path(__file__).resolve().parents[2] / "metadata" / "sql" / "300_error_reasons.sql"


def test_table_definition_can_be_applied_again(metacon):
    run_sql(metacon, SQL_FILE.read_text())
    run_sql(metacon, SQL_FILE.read_text())

    assert query_rows(metacon, "select column_name, data_type from information_schema.columns"
                               " where table_schema = 'dbo' and table_name = ?"
                               " order by ordinal_position", "t_log_error_reason_data") == [
        ("id", "text"), ("column", "text"), ("Validationtype", "text"), ("tracking_id", "text"),
        ("batchId", "integer"), ("curr_time", "timestamp without time zone")]


def test_spark_jdbc_writer_appends_by_the_table_name_of_the_run(spark, metacon, scope_secrets, unique):
    """The writer's existence check and INSERT name the table as the run does (unquoted,
    found in dbo) and its columns double-quoted, so their letter case holds."""
    url = (f"jdbc:sqlserver://{scope_secrets['QVA-SQLDB-ServerName']};"
           f"databaseName={scope_secrets['QVA-SQLDB-DBName']}")
    rows = spark.createDataFrame([("11", "city", "length"), ("11", "datatypefailed", "Datatype"),
                                  ("12", "city", "length")],
                                 "id string, column string, Validationtype string")
    rows = (rows.withColumn("tracking_id", F.lit(f"job-{unique}")).withColumn("batchId", F.lit(-1))
            .withColumn("curr_time", F.current_timestamp()))

    (rows.write.format("jdbc").option("url", url).option("dbtable", "T_LOG_error_reason_data")
     .option("user", scope_secrets["QVA-SQLDB-SQLusername"])
     .option("password", scope_secrets["QVA-SQLDB-DBPassword"]).mode("append").save())

    stored = query_rows(metacon, 'select "id", "column", "Validationtype", "batchId"::text,'
                                 ' "curr_time"::text from dbo.t_log_error_reason_data'
                                 ' where "tracking_id" = ? order by 1, 2', f"job-{unique}")
    assert [r[:4] for r in stored] == [("11", "city", "length", "-1"),
                                       ("11", "datatypefailed", "Datatype", "-1"),
                                       ("12", "city", "length", "-1")]
    assert len({r[4] for r in stored}) == 1  # one current time for the whole append
