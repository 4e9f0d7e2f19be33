"""The main job on the local platform.

Opens a metadata connection the way the batch run does (secrets from the workspace
scope, a service-principal token from the identity endpoint) and runs one procedure.
"""

from pyspark.dbutils import DBUtils
from pyspark.sql import SparkSession

from velmora import _proccall
from velmora.sqllink import DBconnection

SCOPE = "zuq-prd-scope"


def main():
    spark = SparkSession.builder.appName("dqf-validator").getOrCreate()
    dbutils = DBUtils(spark)
    server = dbutils.secrets.get(scope=SCOPE, key="QVA-SQLDB-ServerName")
    database = dbutils.secrets.get(scope=SCOPE, key="QVA-SQLDB-DBName")

    con = DBconnection(database=database, server=server, spark1=spark).fn_get_connection()
    status = _proccall.record_call(con, "dbo.sp_server_status", [], [
        ("database", "database_name", "getString"),
        ("version", "server_version", "getString"),
        ("checked_at", "checked_at", "getString"),
    ])
    print(f"metadata database {status['database']} (PostgreSQL {status['version']}) "
          f"answered at {status['checked_at']}")
    spark.stop()


if __name__ == "__main__":
    main()
