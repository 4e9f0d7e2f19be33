"""The lake of the local platform: "/Volumes/..." and "dbfs:/..." through the dbfs file
system, and three-part table names through the tolvane_dev catalog."""

import pytest
from delta.tables import DeltaTable
from py4j.protocol import Py4JJavaError
from pyspark.sql.functions import input_file_name


def hadoop_fs(spark):
    jvm = spark._jvm
    return jvm.org.apache.hadoop.fs.FileSystem.get(jvm.java.net.URI("dbfs:///"),
                                                   spark._jsc.hadoopConfiguration())


def jpath(spark, p):
    return spark._jvm.org.apache.hadoop.fs.Path(p)


@pytest.mark.parametrize("given", ["/Volumes/{d}/y.csv", "dbfs:/Volumes/{d}/y.csv",
                                   "dbfs:///Volumes/{d}/y.csv", "/Volumes/{d}"])
def test_input_file_name_is_the_dbfs_path(spark, lake_root, unique, given):
    folder = lake_root / "Volumes" / unique
    folder.mkdir(parents=True)
    (folder / "y.csv").write_text("a,b\n1,2\n")
    df = spark.read.option("header", True).csv(given.format(d=unique))
    assert {r[0] for r in df.select(input_file_name()).collect()} == {
        f"dbfs:/Volumes/{unique}/y.csv"}


def test_delta_table_by_three_part_name_at_a_volume(spark, lake_root, unique):
    name = f"tolvane_dev.silver.t_{unique}"
    location = f"/Volumes/dev/silver/t_{unique}"
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    spark.createDataFrame([(1, "a"), (2, "b")], "id INT, v STRING").write.format("delta") \
        .option("path", location).saveAsTable(name)

    assert (lake_root / location.lstrip("/") / "_delta_log").is_dir()
    assert sorted(tuple(r) for r in spark.table(name).collect()) == [(1, "a"), (2, "b")]
    assert spark.catalog.tableExists(name)
    assert not spark.catalog.tableExists(f"tolvane_dev.silver.missing_{unique}")
    assert [r[0] for r in spark.sql(f"SHOW COLUMNS IN {name}").collect()] == ["id", "v"]

    spark.createDataFrame([(2, "B"), (3, "c")], "id INT, v STRING") \
        .createOrReplaceGlobalTempView(f"src_{unique}")
    spark.sql(f"""MERGE INTO {name} t USING global_temp.src_{unique} s ON t.id = s.id
                  WHEN MATCHED THEN UPDATE SET * WHEN NOT MATCHED THEN INSERT *""")
    table = DeltaTable.forName(spark, name)
    assert sorted(tuple(r) for r in table.toDF().collect()) == [(1, "a"), (2, "B"), (3, "c")]
    assert table.history(1).select("operation").first()[0] == "MERGE"

    spark.createDataFrame([(4, "d")], "id INT, v STRING").write.mode("append").saveAsTable(name)
    assert spark.table(name).count() == 4


def test_paths_stay_inside_the_lake(spark):
    fs = hadoop_fs(spark)
    with pytest.raises(Py4JJavaError, match="outside the lake root"):
        fs.getFileStatus(jpath(spark, "dbfs:/Volumes/../../etc/passwd"))
    st = fs.getFileStatus(jpath(spark, "/"))
    assert st.getPath().toString() == "dbfs:/"


def test_rename_never_replaces_a_file(spark, lake_root, unique):
    folder = lake_root / "Volumes" / unique
    folder.mkdir(parents=True)
    (folder / "a").write_text("A")
    (folder / "b").write_text("B")
    fs = hadoop_fs(spark)
    assert not fs.rename(jpath(spark, f"/Volumes/{unique}/a"), jpath(spark, f"/Volumes/{unique}/b"))
    assert (folder / "a").read_text() == "A" and (folder / "b").read_text() == "B"
    assert fs.rename(jpath(spark, f"/Volumes/{unique}/a"), jpath(spark, f"/Volumes/{unique}/c"))
    assert (folder / "c").read_text() == "A" and not (folder / "a").exists()


def test_workspace_file_utilities(spark, lake_root, unique):
    from pyspark.dbutils import DBUtils

    fs = DBUtils(spark).fs
    folder = lake_root / "Volumes" / unique
    (folder / "sub").mkdir(parents=True)
    (folder / "f.csv").write_text("x\n")
    entries = fs.ls(f"/Volumes/{unique}")
    assert [(e.path, e.name, e.isDir()) for e in entries] == [
        (f"dbfs:/Volumes/{unique}/f.csv", "f.csv", False),
        (f"dbfs:/Volumes/{unique}/sub/", "sub/", True)]
    assert entries[0].size == 2 and entries[0].modificationTime > 0

    fs.mv(f"dbfs:/Volumes/{unique}/f.csv", f"dbfs:/Volumes/{unique}/moved/f.csv")
    assert (folder / "moved" / "f.csv").read_text() == "x\n"
    with pytest.raises(FileNotFoundError):
        fs.mv(f"dbfs:/Volumes/{unique}/f.csv", f"dbfs:/Volumes/{unique}/again.csv")
