"""Spark applications of the metastore tests, each run as a process of its own:

    python metastore_apps.py peer LAKE DATABASE MINE PEER SCHEMA SIGNALS
        one of two applications on the PostgreSQL metastore DATABASE that run at the same
        time: creates the schema SCHEMA (both do), a schema of its own and a table in
        each through tolvane_dev, says so (SIGNALS/MINE.created), reads the tables of
        PEER once they exist, writes what it saw to SIGNALS/MINE.json, and stays until
        PEER has read its tables too
    python metastore_apps.py old-derby LAKE FOLDER SCHEMA
        an application of an older set-up, on an embedded Derby metastore in FOLDER:
        leaves in SCHEMA a Delta table at a volume ("kept"), a managed Delta table
        ("managed"), a parquet table ("plain") and a Delta table whose files are then
        removed ("gone")
"""

import json
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from standins import sparkconf  # noqa: E402

WAIT = 300


def wait_for(path: Path) -> None:
    deadline = time.monotonic() + WAIT
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path.name} did not appear within {WAIT} s")
        time.sleep(0.2)


def session(name, lake, metastore):
    return sparkconf.local_session(name, lake, metastore, master="local[2]",
                                   extra={"spark.sql.shuffle.partitions": "2"})


def peer(lake, database, mine, other, schema, signals):
    signals = Path(signals)
    spark = session(f"peer-{mine}", lake, sparkconf.MetastoreDatabase(database))
    spark.sql(f"CREATE SCHEMA IF NOT EXISTS tolvane_dev.{schema}")
    spark.sql(f"CREATE SCHEMA tolvane_dev.{schema}_{mine}")
    spark.createDataFrame([(mine, 1), (mine, 2)], "who STRING, n INT").write.format("delta") \
        .option("path", f"/Volumes/peers/{schema}/{mine}").saveAsTable(f"tolvane_dev.{schema}.t_{mine}")
    spark.sql(f"CREATE TABLE tolvane_dev.{schema}_{mine}.own (who STRING) USING delta")
    spark.sql(f"INSERT INTO tolvane_dev.{schema}_{mine}.own VALUES ('{mine}')")
    (signals / f"{mine}.created").touch()

    wait_for(signals / f"{other}.created")
    seen = {
        "rows": sorted(map(list, spark.table(f"tolvane_dev.{schema}.t_{other}").collect())),
        "own": [r[0] for r in spark.table(f"tolvane_dev.{schema}_{other}.own").collect()],
        "tables": sorted(r.tableName for r in spark.sql(f"SHOW TABLES IN tolvane_dev.{schema}").collect()),
        "other_running": not (signals / f"{other}.done").exists(),
    }
    (signals / f"{mine}.json").write_text(json.dumps(seen))
    (signals / f"{mine}.read").touch()
    wait_for(signals / f"{other}.read")
    (signals / f"{mine}.done").touch()
    spark.stop()


def old_derby(lake, folder, schema):
    spark = session("old-derby", lake, folder)
    spark.sql(f"CREATE SCHEMA tolvane_dev.{schema}")
    rows = spark.createDataFrame([(1, "a"), (2, "b")], "id INT, v STRING")
    rows.write.format("delta").option("path", f"/Volumes/old/{schema}/kept").saveAsTable(f"tolvane_dev.{schema}.kept")
    rows.write.format("delta").saveAsTable(f"tolvane_dev.{schema}.managed")
    rows.write.format("parquet").saveAsTable(f"{schema}.plain")
    rows.write.format("delta").option("path", f"/Volumes/old/{schema}/gone").saveAsTable(f"tolvane_dev.{schema}.gone")
    spark.stop()
    shutil.rmtree(sparkconf.lake_file(lake, f"/Volumes/old/{schema}/gone"))


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    {"peer": peer, "old-derby": old_derby}[command](*args)
