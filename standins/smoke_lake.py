"""Smoke check of the local lake: the dbfs file system, the tolvane_dev catalog and the
Spark settings of standins/sparkconf.py, with real pyspark sessions.

    .local/venv/bin/python standins/smoke_lake.py [--keep] [--jars DIR]

Everything happens under a fresh temporary folder (lake root, metastore, conf folder).
The run has three phases, each in its own Python process (and so its own driver JVM):

1. "main" (SPARK_CONF_DIR = a conf folder written by sparkconf.write_conf): file system
   behaviour, tables by three-part names, MERGE, DROP, file formats, "file:" paths.
2. "append" twice at once (settings passed to the session builder, each with its own
   metastore, since embedded Derby admits one JVM at a time): racing appends to one
   Delta table.
3. "reopen" (the conf folder and metastore of phase 1): the managed table made in
   phase 1 is still there, and every racing append landed in its own version.

Exits non-zero when a check fails. Each check is a plain function taking the session
(and the run's folders), so a test suite can call them one by one.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import sparkconf  # noqa: E402

VENV_PYTHON = sparkconf.VENV_PYTHON if sparkconf.VENV_PYTHON.exists() else Path(sys.executable)

APPENDS_PER_WRITER = 5
RACE_TABLE = "/Volumes/main/bronze/race"


# --------------------------------------------------------------------------- sessions

class Run:
    """Folders of one smoke run."""

    def __init__(self, base: Path, jars: Path):
        self.base = base
        self.jars = jars
        self.lake = base / "lake"
        self.metastore = base / "metastore"
        self.conf = base / "spark-conf"
        self.scratch = base / "scratch"

    def lake_file(self, dbfs_path: str) -> Path:
        """The local file behind "/X" or "dbfs:/X"."""
        p = dbfs_path[len("dbfs:"):] if dbfs_path.startswith("dbfs:") else dbfs_path
        return self.lake / p.lstrip("/")


def session_from_conf_dir(run: Run):
    os.environ["SPARK_CONF_DIR"] = str(run.conf)
    from pyspark.sql import SparkSession
    return SparkSession.builder.appName("smoke-lake").getOrCreate()


def session_from_settings(run: Run, metastore: Path):
    os.environ.pop("SPARK_CONF_DIR", None)
    from pyspark.sql import SparkSession
    builder = SparkSession.builder.appName("smoke-lake")
    settings = sparkconf.spark_settings(run.lake, metastore, jars_dir=run.jars,
                                        log4j_config=run.conf / "log4j2.properties")
    for key, value in settings.items():
        builder = builder.config(key, value)
    return builder.getOrCreate()


def hadoop_fs(spark, path="dbfs:/"):
    jvm = spark._jvm
    return jvm.org.apache.hadoop.fs.Path(path).getFileSystem(spark._jsc.hadoopConfiguration())


def jpath(spark, p):
    return spark._jvm.org.apache.hadoop.fs.Path(p)


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def assert_dbfs(value: str, run: Run, what: str):
    check(value.startswith("dbfs:/") and not value.startswith("dbfs://"),
          f"{what}: expected a dbfs:/ path, got {value!r}")
    check(str(run.lake) not in value, f"{what}: the local lake root leaks into {value!r}")


def java_error(fn):
    """The message of the Java exception fn raises, or None."""
    from py4j.protocol import Py4JJavaError
    try:
        fn()
    except Py4JJavaError as e:
        return str(e.java_exception.toString())
    except Exception as e:  # noqa: BLE001 - Py4J may wrap differently
        return str(e)
    return None


# --------------------------------------------------------------------------- file system

def check_fs_paths(spark, run: Run):
    """Everything the file system hands out is dbfs:/..., never the local folder."""
    os.makedirs(run.lake / "Volumes/main/raw/in", exist_ok=True)
    (run.lake / "Volumes/main/raw/in/a.csv").write_text("id,name\n1,x\n2,y\n")
    (run.lake / "Volumes/main/raw/in/b.csv").write_text("id,name\n3,z\n")
    fs = hadoop_fs(spark)
    check(fs.getScheme() == "dbfs", fs.getScheme())
    check(fs.getWorkingDirectory().toString() == "dbfs:/", fs.getWorkingDirectory().toString())
    for given in ("/Volumes/main/raw/in", "dbfs:/Volumes/main/raw/in", "dbfs:///Volumes/main/raw/in",
                  "Volumes/main/raw/in", "/Volumes/main/raw/./x/../in"):
        q = fs.makeQualified(jpath(spark, given))
        check(q.toString() == "dbfs:/Volumes/main/raw/in", f"makeQualified({given}) = {q}")
        check(q.toUri().toString() == "dbfs:/Volumes/main/raw/in", f"makeQualified({given}).toUri = {q.toUri()}")
    r = fs.resolvePath(jpath(spark, "dbfs:///Volumes/main/raw/in/a.csv")).toUri().toString()
    check(r == "dbfs:/Volumes/main/raw/in/a.csv", f"resolvePath = {r}")
    st = fs.getFileStatus(jpath(spark, "/Volumes/main/raw/in/a.csv"))
    check(st.getPath().toUri().toString() == "dbfs:/Volumes/main/raw/in/a.csv", st.getPath().toString())
    check(st.getLen() == len("id,name\n1,x\n2,y\n") and st.isFile(), f"status {st}")
    listed = sorted(s.getPath().toUri().toString() for s in fs.listStatus(jpath(spark, "/Volumes/main/raw/in")))
    check(listed == ["dbfs:/Volumes/main/raw/in/a.csv", "dbfs:/Volumes/main/raw/in/b.csv"], f"listStatus {listed}")
    globbed = sorted(s.getPath().toUri().toString() for s in fs.globStatus(jpath(spark, "/Volumes/*/raw/in/*.csv")))
    check(globbed == listed, f"globStatus {globbed}")
    it = fs.listFiles(jpath(spark, "/Volumes"), True)
    files = []
    while it.hasNext():
        files.append(it.next().getPath().toUri().toString())
    check(sorted(files) == listed, f"listFiles {files}")
    it = fs.listLocatedStatus(jpath(spark, "/Volumes/main/raw"))
    located = []
    while it.hasNext():
        located.append(it.next().getPath().toUri().toString())
    check(located == ["dbfs:/Volumes/main/raw/in"], f"listLocatedStatus {located}")
    for p in listed + globbed + files + located:
        assert_dbfs(p, run, "listing")
    check(fs.exists(jpath(spark, "/Volumes/main/raw/in/a.csv")), "exists")
    check(not fs.exists(jpath(spark, "/Volumes/main/raw/in/none.csv")), "exists of a missing file")
    # a Hadoop Configuration with the dbfs keys but neither setting nor env: a clear error
    conf = spark._jvm.org.apache.hadoop.conf.Configuration(spark._jsc.hadoopConfiguration())
    conf.unset("fs.dbfs.root")
    if not os.environ.get("VELMORA_LAKE_ROOT"):
        err = java_error(lambda: spark._jvm.org.apache.hadoop.fs.FileSystem.newInstance(
            spark._jvm.java.net.URI("dbfs:///"), conf))
        check(err and "fs.dbfs.root" in err and "VELMORA_LAKE_ROOT" in err, f"missing root: {err}")


def check_fs_refuses_escape(spark, run: Run):
    """'..' above the lake root is refused, for reads and writes alike."""
    (run.base / "outside.txt").write_text("secret")
    fs = hadoop_fs(spark)
    for bad in ("/../outside.txt", "dbfs:/Volumes/../../outside.txt", "../outside.txt"):
        for name, op in (("getFileStatus", lambda: fs.getFileStatus(jpath(spark, bad))),
                         ("open", lambda: fs.open(jpath(spark, bad))),
                         ("delete", lambda: fs.delete(jpath(spark, bad), True)),
                         ("create", lambda: fs.create(jpath(spark, bad), True))):
            err = java_error(op)
            check(err is not None and "outside the lake root" in err, f"{name}({bad}): {err}")
    check((run.base / "outside.txt").read_text() == "secret", "file outside the root was touched")
    err = java_error(lambda: spark.read.text("/../outside.txt").collect())
    check(err is not None, "spark read outside the lake root succeeded")


def check_fs_rename(spark, run: Run):
    """Renames never replace an existing file; directories move; FileContext races have
    exactly one winner."""
    jvm = spark._jvm
    fs = hadoop_fs(spark)
    d = run.lake / "Volumes/main/rename"
    d.mkdir(parents=True, exist_ok=True)
    (d / "a.txt").write_text("A")
    (d / "b.txt").write_text("B")
    check(not fs.rename(jpath(spark, "/Volumes/main/rename/a.txt"), jpath(spark, "/Volumes/main/rename/b.txt")),
          "rename onto an existing file returned true")
    check((d / "a.txt").read_text() == "A" and (d / "b.txt").read_text() == "B", "rename replaced a file")
    check(fs.rename(jpath(spark, "/Volumes/main/rename/a.txt"), jpath(spark, "/Volumes/main/rename/c.txt")),
          "plain file rename failed")
    check(not (d / "a.txt").exists() and (d / "c.txt").read_text() == "A", "file rename result")
    (d / "sub").mkdir()
    check(fs.rename(jpath(spark, "/Volumes/main/rename/c.txt"), jpath(spark, "/Volumes/main/rename/sub")),
          "rename into a directory failed")
    check((d / "sub/c.txt").read_text() == "A", "rename into a directory result")
    check(fs.rename(jpath(spark, "/Volumes/main/rename/sub"), jpath(spark, "/Volumes/main/rename/moved")),
          "directory rename failed")
    check((d / "moved/c.txt").exists() and not (d / "sub").exists(), "directory rename result")

    # FileContext (the API of Delta's HDFSLogStore): many writers, one destination
    conf = spark._jsc.hadoopConfiguration()
    fc = jvm.org.apache.hadoop.fs.FileContext.getFileContext(jvm.java.net.URI("dbfs:///"), conf)
    check(fc.getDefaultFileSystem().getClass().getName() == "dev.velmora.standins.fs.DbfsFs",
          fc.getDefaultFileSystem().getClass().getName())
    Rename = jvm.org.apache.hadoop.fs.Options.Rename
    gateway = spark.sparkContext._gateway
    none = gateway.new_array(jvm.org.apache.hadoop.fs.Options.Rename, 1)
    none[0] = Rename.NONE
    writers = 8
    for i in range(writers):
        (d / f"tmp-{i}").write_text(str(i))
    outcomes = [None] * writers
    barrier = threading.Barrier(writers)

    def race(i):
        barrier.wait()
        outcomes[i] = java_error(lambda: fc.rename(jpath(spark, f"dbfs:/Volumes/main/rename/tmp-{i}"),
                                                   jpath(spark, "dbfs:/Volumes/main/rename/commit.json"), none))

    threads = [threading.Thread(target=race, args=(i,)) for i in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [i for i, o in enumerate(outcomes) if o is None]
    check(len(winners) == 1, f"FileContext rename race: winners {winners}, outcomes {outcomes}")
    losers = [o for o in outcomes if o is not None]
    check(all("FileAlreadyExistsException" in o for o in losers), f"losers: {losers}")
    check((d / "commit.json").read_text() == str(winners[0]), "the winner's content")
    check(len(list(d.glob("tmp-*"))) == writers - 1, "losing sources must stay in place")
    # with OVERWRITE the destination is replaced
    overwrite = gateway.new_array(jvm.org.apache.hadoop.fs.Options.Rename, 1)
    overwrite[0] = Rename.OVERWRITE
    loser = next(i for i in range(writers) if i != winners[0])
    fc.rename(jpath(spark, f"dbfs:/Volumes/main/rename/tmp-{loser}"),
              jpath(spark, "dbfs:/Volumes/main/rename/commit.json"), overwrite)
    check((d / "commit.json").read_text() == str(loser), "FileContext rename with OVERWRITE")


# --------------------------------------------------------------------------- Spark reads/writes

def check_input_file_name(spark, run: Run):
    from pyspark.sql.functions import input_file_name
    (run.lake / "Volumes/x").mkdir(parents=True, exist_ok=True)
    (run.lake / "Volumes/x/y.csv").write_text("a,b\n1,2\n3,4\n")
    for given in ("/Volumes/x/y.csv", "dbfs:/Volumes/x/y.csv", "dbfs:///Volumes/x/y.csv", "/Volumes/x"):
        names = {r[0] for r in spark.read.option("header", True).csv(given).select(input_file_name()).collect()}
        check(names == {"dbfs:/Volumes/x/y.csv"}, f"input_file_name for {given}: {names}")
    files = spark.read.option("header", True).csv("/Volumes/x/y.csv").inputFiles()
    check(list(files) == ["dbfs:/Volumes/x/y.csv"], f"inputFiles {files}")
    # names with spaces come back URL-encoded, as Spark does for every file system
    (run.lake / "Volumes/x/with space").mkdir()
    (run.lake / "Volumes/x/with space/a b.csv").write_text("a\n1\n")
    names = {r[0] for r in spark.read.option("header", True).csv("/Volumes/x/with space/a b.csv")
             .select(input_file_name()).collect()}
    check(names == {"dbfs:/Volumes/x/with%20space/a%20b.csv"}, f"input_file_name with spaces: {names}")


def check_formats(spark, run: Run):
    df = spark.createDataFrame([(1, "a"), (2, "b"), (3, "c")], "id INT, name STRING")
    for fmt in ("csv", "parquet", "json"):
        target = f"/Volumes/main/formats/{fmt}_out"
        writer = df.write.mode("overwrite").format(fmt)
        if fmt == "csv":
            writer = writer.option("header", True)
        writer.save(target)
        local = run.lake_file(target)
        parts = list(local.glob("part-*"))
        check(parts and (local / "_SUCCESS").exists(), f"{fmt}: files under {local}: {list(local.iterdir())}")
        check(not (local / "_temporary").exists(), f"{fmt}: _temporary left behind")
        mode = parts[0].stat().st_mode & 0o777
        check(mode == 0o644, f"{fmt}: new files should be 0644 (umask 022), got {oct(mode)}")
        reader = spark.read.format(fmt)
        if fmt == "csv":
            reader = reader.option("header", True).schema("id INT, name STRING")
        back = sorted((r["id"], r["name"]) for r in reader.load(target).collect())
        check(back == [(1, "a"), (2, "b"), (3, "c")], f"{fmt} read back {back}")
        back2 = reader.load("dbfs:" + target).count()
        check(back2 == 3, f"{fmt} read back through dbfs: {back2}")
    # a Delta table by path
    df.write.format("delta").save("/Volumes/main/formats/delta_out")
    check((run.lake / "Volumes/main/formats/delta_out/_delta_log/00000000000000000000.json").exists(),
          "delta by path: no log on disk")
    check(spark.read.format("delta").load("/Volumes/main/formats/delta_out").count() == 3, "delta by path")
    # plain "file:" paths are untouched by dbfs
    local_out = run.scratch / "local_parquet"
    df.write.parquet(local_out.as_uri())
    check(list(local_out.glob("part-*")), "file: write")
    from pyspark.sql.functions import input_file_name
    names = {r[0] for r in spark.read.parquet(local_out.as_uri()).select(input_file_name()).collect()}
    check(names and all(n.startswith("file:/") and n[len("file:"):].lstrip("/").startswith(str(local_out).lstrip("/"))
                        for n in names), f"file: input names {names}")
    check(spark.read.parquet("file:" + str(local_out)).count() == 3, "file: read")


# --------------------------------------------------------------------------- tables

def check_tables(spark, run: Run):
    """Three-part names through tolvane_dev, at /Volumes locations and managed."""
    from delta.tables import DeltaTable
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    schemas = {r[0] for r in spark.sql("SHOW SCHEMAS IN tolvane_dev").collect()}
    check("silver" in schemas, f"schemas {schemas}")
    check(run.lake_file("/user/hive/warehouse/silver.db").is_dir(), "schema folder in the warehouse")

    # saveAsTable at a /Volumes location
    df = spark.createDataFrame([(1, "a", 10.0), (2, "b", 20.0)], "id INT, name STRING, amount DOUBLE")
    (df.write.format("delta").option("path", "/Volumes/main/silver/orders")
     .saveAsTable("tolvane_dev.silver.orders"))
    check(run.lake_file("/Volumes/main/silver/orders/_delta_log/00000000000000000000.json").exists(),
          "orders: delta log not on disk")
    check(spark.table("tolvane_dev.silver.orders").count() == 2, "orders count")
    check(spark.table("silver.orders").count() == 2, "orders through the session catalog")
    detail = spark.sql("DESCRIBE DETAIL tolvane_dev.silver.orders").collect()[0]
    check(detail["location"] == "dbfs:/Volumes/main/silver/orders", f"location {detail['location']}")
    check(detail["format"] == "delta", detail["format"])
    for f in spark.table("tolvane_dev.silver.orders").inputFiles():
        assert_dbfs(f, run, "delta inputFiles")
    # append to the existing table
    df.write.format("delta").mode("append").saveAsTable("tolvane_dev.silver.orders")
    check(spark.table("tolvane_dev.silver.orders").count() == 4, "append by saveAsTable")

    # CREATE TABLE ... LOCATION
    spark.sql("CREATE TABLE tolvane_dev.silver.customers (id INT, name STRING) USING delta "
              "LOCATION '/Volumes/main/silver/customers'")
    spark.sql("INSERT INTO tolvane_dev.silver.customers VALUES (1, 'ann'), (2, 'bob')")
    check(run.lake_file("/Volumes/main/silver/customers/_delta_log").is_dir(), "customers log")
    check(spark.table("tolvane_dev.silver.customers").count() == 2, "customers count")

    # DeltaTable.forName, history, toDF
    dt = DeltaTable.forName(spark, "tolvane_dev.silver.orders")
    versions = [r["version"] for r in dt.history().collect()]
    check(sorted(versions) == [0, 1], f"history versions {versions}")
    check(dt.toDF().count() == 4, "DeltaTable.toDF")
    check(DeltaTable.isDeltaTable(spark, "/Volumes/main/silver/orders"), "isDeltaTable by path")

    # MERGE from a temp view and from a global temp view
    spark.createDataFrame([(2, "bobby"), (3, "cid")], "id INT, name STRING").createOrReplaceTempView("cust_src")
    spark.sql("MERGE INTO tolvane_dev.silver.customers t USING cust_src s ON t.id = s.id "
              "WHEN MATCHED THEN UPDATE SET t.name = s.name WHEN NOT MATCHED THEN INSERT *")
    spark.createDataFrame([(3, "cyd"), (4, "dan")], "id INT, name STRING").createOrReplaceGlobalTempView("cust_src_g")
    spark.sql("MERGE INTO tolvane_dev.silver.customers AS t USING global_temp.cust_src_g AS s ON t.id = s.id "
              "WHEN MATCHED THEN UPDATE SET * WHEN NOT MATCHED THEN INSERT *")
    rows = sorted(tuple(r) for r in spark.table("tolvane_dev.silver.customers").collect())
    check(rows == [(1, "ann"), (2, "bobby"), (3, "cyd"), (4, "dan")], f"after merges {rows}")
    # DeltaTable.merge through forName too
    src = spark.createDataFrame([(5, "eve")], "id INT, name STRING")
    (DeltaTable.forName(spark, "tolvane_dev.silver.customers").alias("t")
     .merge(src.alias("s"), "t.id = s.id").whenNotMatchedInsertAll().execute())
    check(spark.table("tolvane_dev.silver.customers").count() == 5, "DeltaTable.merge")

    # SHOW COLUMNS
    cols = [r[0] for r in spark.sql("SHOW COLUMNS IN tolvane_dev.silver.orders").collect()]
    check(cols == ["id", "name", "amount"], f"show columns {cols}")

    # tableExists
    check(spark.catalog.tableExists("tolvane_dev.silver.orders"), "tableExists true")
    check(not spark.catalog.tableExists("tolvane_dev.silver.nope"), "tableExists false")
    check(not spark.catalog.tableExists("tolvane_dev.nope_schema.nope"), "tableExists false (schema)")
    jcat = spark._jsparkSession.catalog()
    check(jcat.tableExists("tolvane_dev.silver.orders"), "jvm tableExists true")
    check(not jcat.tableExists("tolvane_dev.silver.nope"), "jvm tableExists false")
    names = {r["tableName"] for r in spark.sql("SHOW TABLES IN tolvane_dev.silver").collect()}
    check({"orders", "customers"} <= names, f"show tables {names}")

    # managed (no path): lives in the warehouse under the lake root
    spark.createDataFrame([(1, "m")], "id INT, tag STRING").write.format("delta") \
        .saveAsTable("tolvane_dev.silver.managed_keep")
    loc = spark.sql("DESCRIBE DETAIL tolvane_dev.silver.managed_keep").collect()[0]["location"]
    check(loc == "dbfs:/user/hive/warehouse/silver.db/managed_keep", f"managed location {loc}")
    check(run.lake_file(loc + "/_delta_log/00000000000000000000.json").exists(), "managed log on disk")
    spark.createDataFrame([(2, "n")], "id INT, tag STRING").write.format("delta").mode("append") \
        .saveAsTable("tolvane_dev.silver.managed_keep")

    # DROP TABLE: managed data goes, external data stays
    spark.createDataFrame([(1,)], "id INT").write.saveAsTable("tolvane_dev.silver.managed_drop")
    dropped_dir = run.lake_file("/user/hive/warehouse/silver.db/managed_drop")
    check(dropped_dir.is_dir(), "managed_drop folder")
    spark.sql("DROP TABLE tolvane_dev.silver.managed_drop")
    check(not spark.catalog.tableExists("tolvane_dev.silver.managed_drop"), "dropped managed table exists")
    check(not dropped_dir.exists(), "managed data left after DROP TABLE")
    spark.sql("CREATE TABLE tolvane_dev.silver.ext_drop (id INT) USING delta LOCATION '/Volumes/main/silver/ext_drop'")
    spark.sql("DROP TABLE tolvane_dev.silver.ext_drop")
    check(not spark.catalog.tableExists("tolvane_dev.silver.ext_drop"), "dropped external table exists")
    check(run.lake_file("/Volumes/main/silver/ext_drop/_delta_log").is_dir(), "external data removed by DROP")
    spark.sql("DROP TABLE IF EXISTS tolvane_dev.silver.never_was")


def check_more_tables(spark, run: Run):
    """Delta's table builder with three-part names, tables of other formats made in the
    session catalog, the schema location, tolvane_dev as the current catalog."""
    from delta.tables import DeltaTable
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.gold")
    loc = spark.sql("DESCRIBE SCHEMA tolvane_dev.gold").where("info_name = 'Location'").collect()[0][1]
    check(loc == "dbfs:/user/hive/warehouse/gold.db", f"schema location {loc}")
    built = (DeltaTable.createIfNotExists(spark).tableName("tolvane_dev.gold.built")
             .addColumn("id", "INT").addColumn("name", "STRING").location("/Volumes/main/gold/built").execute())
    check(built.toDF().columns == ["id", "name"], "builder columns")
    check(run.lake_file("/Volumes/main/gold/built/_delta_log/00000000000000000000.json").exists(), "builder log")
    again = (DeltaTable.createIfNotExists(spark).tableName("tolvane_dev.gold.built")
             .addColumn("id", "INT").addColumn("name", "STRING").location("/Volumes/main/gold/built").execute())
    check(again.history().count() == 1, "createIfNotExists of an existing table made a commit")
    (DeltaTable.createOrReplace(spark).tableName("tolvane_dev.gold.built_managed")
     .addColumn("id", "INT").execute())
    check(run.lake_file("/user/hive/warehouse/gold.db/built_managed/_delta_log").is_dir(), "managed builder")
    # a parquet table of the session catalog, read through tolvane_dev
    spark.range(3).write.format("parquet").saveAsTable("gold.plain_parquet")
    check(spark.table("tolvane_dev.gold.plain_parquet").count() == 3, "parquet table through tolvane_dev")
    # tolvane_dev as the current catalog
    spark.catalog.setCurrentCatalog("tolvane_dev")
    try:
        check(spark.catalog.currentCatalog() == "tolvane_dev", spark.catalog.currentCatalog())
        spark.sql("CREATE TABLE gold.unqualified (id INT) USING delta")
        check(spark.catalog.tableExists("gold.unqualified"), "unqualified name in tolvane_dev")
    finally:
        spark.catalog.setCurrentCatalog("spark_catalog")
    check(spark.catalog.tableExists("spark_catalog.gold.unqualified"), "tolvane_dev tables are the session's")


def check_streaming(spark, run: Run):
    """A Delta-to-Delta stream with its checkpoint on dbfs (FileContext renames)."""
    src, out, chk = "/Volumes/main/stream/src", "/Volumes/main/stream/out", "/Volumes/main/stream/_chk"
    spark.range(3).write.format("delta").save(src)

    def once():
        q = (spark.readStream.format("delta").load(src).writeStream.format("delta")
             .option("checkpointLocation", chk).trigger(availableNow=True).start(out))
        q.awaitTermination(300)
        return spark.read.format("delta").load(out).count()

    check(once() == 3, "first stream run")
    spark.range(2).write.format("delta").mode("append").save(src)
    check(once() == 5, "second stream run (from the checkpoint)")
    check(run.lake_file(chk + "/offsets").is_dir() and run.lake_file(chk + "/commits").is_dir(), "checkpoint on disk")


def prepare_race_table(spark, run: Run):
    spark.createDataFrame([(0, "seed")], "writer INT, tag STRING").write.format("delta").save(RACE_TABLE)


# --------------------------------------------------------------------------- phases

def phase_main(run: Run):
    spark = session_from_conf_dir(run)
    results = {}
    checks = [check_fs_paths, check_fs_refuses_escape, check_fs_rename, check_input_file_name,
              check_formats, check_tables, check_more_tables, check_streaming, prepare_race_table]
    for fn in checks:
        try:
            fn(spark, run)
            results[fn.__name__] = "ok"
        except Exception:  # noqa: BLE001 - report every check
            results[fn.__name__] = traceback.format_exc()
    spark.stop()
    return results


def phase_append(run: Run, writer: int, go_file: Path):
    metastore = run.base / f"metastore-writer-{writer}"
    spark = session_from_settings(run, metastore)
    spark.range(1).count()  # start-up before the race
    (run.base / f"ready-{writer}").touch()
    while not go_file.exists():
        time.sleep(0.05)
    for i in range(APPENDS_PER_WRITER):
        spark.createDataFrame([(writer, f"w{writer}-{i}")], "writer INT, tag STRING") \
            .write.format("delta").mode("append").save(RACE_TABLE)
    spark.stop()
    return {f"append_writer_{writer}": "ok"}


def phase_reopen(run: Run):
    from delta.tables import DeltaTable
    spark = session_from_conf_dir(run)
    results = {}
    try:
        check(spark.catalog.tableExists("tolvane_dev.silver.managed_keep"), "managed table lost")
        rows = sorted(tuple(r) for r in spark.table("tolvane_dev.silver.managed_keep").collect())
        check(rows == [(1, "m"), (2, "n")], f"managed rows {rows}")
        hist = DeltaTable.forName(spark, "tolvane_dev.silver.managed_keep").history().count()
        check(hist == 2, f"managed history {hist}")
        check(spark.table("tolvane_dev.silver.orders").count() == 4, "external table in the second process")
        results["check_second_process"] = "ok"
    except Exception:  # noqa: BLE001
        results["check_second_process"] = traceback.format_exc()
    try:
        dt = DeltaTable.forPath(spark, RACE_TABLE)
        versions = sorted(r["version"] for r in dt.history().collect())
        expected = list(range(0, 1 + 2 * APPENDS_PER_WRITER))
        check(versions == expected, f"race versions {versions}")
        counts = {r["writer"]: r["count"] for r in dt.toDF().groupBy("writer").count().collect()}
        check(counts == {0: 1, 1: APPENDS_PER_WRITER, 2: APPENDS_PER_WRITER}, f"race rows {counts}")
        log = run.lake_file(RACE_TABLE + "/_delta_log")
        commits = sorted(p.name for p in log.glob("*.json"))
        check(len(commits) == len(expected), f"commit files {commits}")
        check(not list(log.glob(".*.tmp")), f"temporary commit files left: {list(log.glob('.*.tmp'))}")
        # commits that lost a race and were retried on a later version (informational:
        # whether the writers collided depends on timing)
        retried = 0
        for commit in commits:
            for line in (log / commit).read_text().splitlines():
                info = json.loads(line).get("commitInfo")
                if info and info.get("readVersion") is not None and info["readVersion"] < int(commit[:20]) - 1:
                    retried += 1
        results["note_race"] = f"racing appends: {retried} commit(s) retried on a later version after losing a race"
        results["check_concurrent_appends"] = "ok"
    except Exception:  # noqa: BLE001
        results["check_concurrent_appends"] = traceback.format_exc()
    spark.stop()
    return results


# --------------------------------------------------------------------------- driver

def run_phase(run: Run, *args) -> subprocess.Popen:
    cmd = [str(VENV_PYTHON), str(Path(__file__).resolve()), "--phase", *args,
           "--base", str(run.base), "--jars", str(run.jars)]
    env = dict(os.environ)
    env.pop("SPARK_CONF_DIR", None)
    env.pop("VELMORA_LAKE_ROOT", None)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            cwd=str(run.scratch))


SHOW_LOGS = False


def collect(proc: subprocess.Popen, label: str) -> dict:
    out, err = proc.communicate()
    if SHOW_LOGS:
        print(f"--- {label}: stderr\n{err}--- {label}: end", flush=True)
    for line in reversed(out.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return {label: f"phase failed (exit {proc.returncode})\n{err[-4000:]}"}


def orchestrate(jars: Path, keep: bool) -> int:
    base = Path(tempfile.mkdtemp(prefix="velmora-lake-"))
    run = Run(base, jars)
    run.scratch.mkdir()
    sparkconf.write_conf(run.conf, run.lake, run.metastore, jars_dir=jars)
    print(f"run folder: {base}")
    results = {}
    started = time.time()
    results.update(collect(run_phase(run, "main"), "phase_main"))

    go = base / "go"
    writers = [run_phase(run, "append", "--writer", str(w), "--go", str(go)) for w in (1, 2)]
    deadline = time.time() + 300
    while not all((base / f"ready-{w}").exists() for w in (1, 2)):
        if time.time() > deadline or any(p.poll() is not None for p in writers):
            break
        time.sleep(0.1)
    go.touch()
    for w, p in zip((1, 2), writers):
        results.update(collect(p, f"append_writer_{w}"))

    results.update(collect(run_phase(run, "reopen"), "phase_reopen"))

    # nothing landed in the working folder, everything under the run folder
    stray = [p.name for p in run.scratch.iterdir() if p.name in ("metastore_db", "derby.log", "spark-warehouse")]
    results["check_no_stray_files"] = "ok" if not stray else f"stray files in the working folder: {stray}"
    results["check_derby_log_in_metastore"] = ("ok" if (run.metastore / "derby.log").exists()
                                               else "derby.log not in the metastore folder")

    notes = [results.pop(k) for k in list(results) if k.startswith("note_")]
    failed = {k: v for k, v in results.items() if v != "ok"}
    for k, v in results.items():
        print(f"{'PASS' if v == 'ok' else 'FAIL'}  {k}")
    for note in notes:
        print(f"note: {note}")
    for k, v in failed.items():
        print(f"\n--- {k}\n{v}")
    print(f"\n{len(results) - len(failed)}/{len(results)} passed in {time.time() - started:.0f}s")
    if keep or failed:
        print(f"kept {base}")
    else:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failed else 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jars", default=str(sparkconf.JARS_DIR),
                        help="folder of the JVM jars (default %(default)s)")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    parser.add_argument("--show-logs", action="store_true", help="print what each phase logged")
    parser.add_argument("--phase", choices=("main", "append", "reopen"), help=argparse.SUPPRESS)
    parser.add_argument("--base", help=argparse.SUPPRESS)
    parser.add_argument("--writer", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--go", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    jars = Path(args.jars).resolve()
    global SHOW_LOGS
    SHOW_LOGS = args.show_logs
    if not args.phase:
        return orchestrate(jars, args.keep)
    run = Run(Path(args.base), jars)
    if args.phase == "main":
        res = phase_main(run)
    elif args.phase == "append":
        res = phase_append(run, args.writer, Path(args.go))
    else:
        res = phase_reopen(run)
    print("RESULT " + json.dumps(res))
    return 0


if __name__ == "__main__":
    sys.exit(main())
