"""The earlier loader (lakesink2): its own table name, messages and writes."""

import datetime

import pytest
from pyspark.errors import AnalysisException

from delta_support import EARLIER_SCHEMA, create_table, good_rows, table_rows, template_config
from session_support import printed_lines

EARLY = datetime.datetime(2020, 1, 1)


@pytest.fixture(scope="module")
def database(spark):
    spark.sql(f"CREATE SCHEMA IF NOT EXISTS {EARLIER_SCHEMA}")
    return EARLIER_SCHEMA


def loader(spark, config, target, rows):
    from velmora.lakesink2 import DeltaTableLoad

    return DeltaTableLoad(config, target, rows, spark)


def test_construction_and_missing_table(spark, database, unique, target, capsys):
    config = template_config(unique, db=database, table=f"t_{unique}", keys="id")
    load = loader(spark, config, target, spark.createDataFrame([(1,)], "id long"))
    assert (load.databasename, load.tablename) == (database, f"t_{unique}")
    assert not hasattr(load, "scdcolumn") and not hasattr(load, "scd_enabled")
    assert not hasattr(load, "fn_get_scd_key")
    capsys.readouterr()
    with pytest.raises(AnalysisException, match=f"{database}.t_{unique} does not exist"):
        load.table_load()
    assert printed_lines(capsys) == ["does table exist False", "Delta Table does not exist"]


def test_append_writes_every_column_and_full_partitions(spark, database, unique, target, capsys):
    config = template_config(unique, db=database, table=f"t_{unique}", load_type="append",
                             partitions="region")
    name = f"{database}.t_{unique}"
    create_table(spark, name, "name string, region string", target, rows=[("old", "eu")])
    rows = good_rows(spark, [("a", "eu")], "name string, region string", failed=False)
    load = loader(spark, config, target, rows)
    capsys.readouterr()
    load.table_load()
    lines = printed_lines(capsys)
    assert lines[:2] == ["does table exist True", "inside inc load"]
    assert lines[3:6] == ["calling delta append fuction", "inside delta load append function",
                          "delta table appended successfully"]
    assert lines[-1] == "data appended successfully"
    # the pipeline's columns reach the table (schema auto-merge adds them)
    assert spark.table(name).columns == ["name", "region", "id", "Source_file", "Tracking_Id",
                                         "current_time"]
    assert sorted(r[0] for r in spark.table(name).select("name").collect()) == ["a", "old"]

    spark.sql(f"DROP TABLE {name}")
    config["deltalake_configs"]["DbLoadType"] = "full"
    create_table(spark, name, "name string, region string", target + "full/",
                 partitioned_by=["region"], rows=[("old", "eu")])
    loader(spark, config, target + "full/",
           spark.createDataFrame([("n", "us")], "name string, region string")).table_load()
    assert "Full load with partioning is to be done" in printed_lines(capsys)
    assert table_rows(spark, name, "name", "region") == [("n", "us")]
    assert spark.sql(f"DESCRIBE DETAIL {name}").first()["partitionColumns"] == ["region"]


def test_merge_is_a_plain_upsert_that_leaves_created_and_modified_alone(spark, database, unique,
                                                                      target, capsys):
    config = template_config(unique, db=database, table=f"t_{unique}", load_type=None, keys="id",
                             fnt_id=f"5{unique}")
    name = f"{database}.t_{unique}"
    create_table(spark, name, "id bigint, name string, start_date timestamp, created_time timestamp",
                 target, rows=[(1, "one", EARLY, EARLY), (2, "two", EARLY, EARLY)])
    rows = spark.createDataFrame([(2, "TWO", None), (3, "three", None)],
                                 "id long, name string, start_date timestamp")
    loader(spark, config, target, rows).table_load()
    assert table_rows(spark, name) == [(1, "one", EARLY, EARLY), (2, "TWO", None, EARLY),
                                       (3, "three", None, None)]
    lines = printed_lines(capsys)
    table = f"`{database}`.`t_{unique}`"
    at = next(i for i, line in enumerate(lines) if line.startswith("complete qry is"))
    assert lines[at:at + 6] == [
        f"complete qry is MERGE INTO {table} d USING global_temp.`newtesttable5{unique}` dt",
        "ON d.`id` = dt.`id`", "WHEN MATCHED THEN",
        "UPDATE SET d.`id`=dt.`id`,d.`name`=dt.`name`,d.`start_date`=dt.`start_date`",
        "WHEN NOT MATCHED",
        "THEN INSERT (`id`,`name`,`start_date`) VALUES (dt.`id`,dt.`name`,dt.`start_date`)"]
    assert lines[-1] == "Delta table incremental load completed"


def test_table_not_stored_at_the_target_path_stops_before_loading(spark, database, unique, target):
    config = template_config(unique, db=database, table=f"t_{unique}", load_type="append")
    create_table(spark, f"{database}.t_{unique}", "name string", target)
    with pytest.raises(AnalysisException):
        loader(spark, config, target + "elsewhere/",
               spark.createDataFrame([("a",)], "name string")).table_load()
    assert spark.table(f"{database}.t_{unique}").count() == 0
