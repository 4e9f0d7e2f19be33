"""The current loader without writes: construction, predicates, dispatch, the table
gate and the statistics read."""

import pytest
from delta.tables import DeltaTable
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F

from delta_support import template_config
from session_support import printed_lines


def loader(spark, config, target="/Volumes/x/t/", rows=None):
    from velmora.lakesink import DeltaTableLoad

    rows = rows if rows is not None else spark.createDataFrame([(1, "a")], "id long, name string")
    return DeltaTableLoad(config, target, rows, spark)


def test_construction_sets_the_attributes_and_prints(spark, unique, capsys):
    config = template_config(unique, db="sales", table="orders", keys="id, code",
                             partitions=None, watermarks="a,b,", scd_enabled="1",
                             scd_columns="status", fnt_id="12")
    load = loader(spark, config, target="/Volumes/s/orders/")

    assert printed_lines(capsys) == ["tolvane_dev.silver", "sales_orders",
                                     "Duplicate check value  False", "partitioncolumn is  None"]
    assert load.targetpath == "/Volumes/s/orders/"
    assert (load.databasename, load.tablename) == ("tolvane_dev.silver", "sales_orders")
    assert load.key == ["id", " code"]
    assert load.partitioncolumn is None
    assert load.WaterMarkColumns == ["a", "b", ""]
    assert load.scdcolumn == ["status"]
    assert (load.fnt_id, load.scd_enabled, load.DbLoadType) == ("12", "1", "append")
    assert load.configs is config["deltalake_configs"]
    assert load.Duplicate_Check is False


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("region", ["region"]), ("region,country", ["region", "country"]),
    ("region, country", ["region", " country"]), ("region,", ["region", ""]),
])
def test_column_lists_split_without_trimming(spark, unique, capsys, value, expected):
    load = loader(spark, template_config(unique, partitions=value))
    assert load.partitioncolumn == expected
    assert ("partitioncolumn is  None" in printed_lines(capsys)) == (expected is None)


def test_current_time_is_added_or_replaced_in_place(spark, unique):
    rows = spark.createDataFrame([(1, "old", "a")], "id long, current_time string, name string")
    load = loader(spark, template_config(unique), rows=rows)
    assert load.mod_df.columns == ["id", "current_time", "name"]
    assert dict(load.mod_df.dtypes)["current_time"] == "timestamp"
    assert loader(spark, template_config(unique)).mod_df.columns == ["id", "name", "current_time"]


@pytest.mark.parametrize("section, key", [("deltalake_configs", None), ("dqf_needed", None),
                                          ("file_read_configs", None),
                                          ("deltalake_configs", "KeyColumns")])
def test_missing_configuration_is_a_key_error(spark, unique, section, key):
    config = template_config(unique)
    if key:
        del config[section][key]
    else:
        del config[section]
    with pytest.raises(KeyError):
        loader(spark, config)


def test_null_table_name_fails_naming_the_setting(spark, unique):
    config = template_config(unique)
    config["deltalake_configs"]["TabelName"] = None
    with pytest.raises(TypeError, match="deltalake_configs TabelName"):
        loader(spark, config)


@pytest.mark.parametrize("keys, expected", [
    ("id", "d.`id` = dt.`id`"),
    ("id,code", "d.`id` = dt.`id` and d.`code` = dt.`code`"),
    # a configured name cannot change the statement: it stays one identifier
    ("id = dt.id or 1=1 --", "d.`id = dt.id or 1=1 --` = dt.`id = dt.id or 1=1 --`"),
    ("we`ird", "d.`we``ird` = dt.`we``ird`"),
])
def test_key_predicate_quotes_every_name(spark, unique, capsys, keys, expected):
    load = loader(spark, template_config(unique, keys=keys))
    capsys.readouterr()
    assert load.fn_get_key() == expected
    assert printed_lines(capsys) == [expected]


def test_change_predicate(spark, unique, capsys):
    load = loader(spark, template_config(unique, scd_columns="status,city"))
    capsys.readouterr()
    # a tracked value that becomes null (dt, the incoming row, null) is a change too
    expected = ("d.`status` != dt.`status` or (dt.`status` is null and d.`status` is not null) or "
                "d.`city` != dt.`city` or (dt.`city` is null and d.`city` is not null)")
    assert load.fn_get_scd_key() == f"({expected})"
    assert printed_lines(capsys) == [expected]


def test_predicates_without_columns_name_the_table(spark, unique):
    load = loader(spark, template_config(unique, keys=None, scd_columns=""))
    with pytest.raises(ValueError, match=f"sales_orders_{unique}.*KeyColumns"):
        load.fn_get_key()
    with pytest.raises(ValueError, match=f"sales_orders_{unique}.*SCD_Column"):
        load.fn_get_scd_key()


@pytest.mark.parametrize("load_type, chosen", [
    ("append", "append"), ("full", "full"), ("Append", "merge"), ("FULL", "merge"),
    ("merge", "merge"), ("", "merge"), (None, "merge"),
])
def test_dispatch_on_the_load_type(spark, unique, capsys, load_type, chosen):
    load = loader(spark, template_config(unique, load_type=load_type))
    calls = []
    merging = []
    for kind in ("append", "full", "merge"):
        setattr(load, f"fn_delta_load_{kind}",
                lambda kind=kind: calls.append(kind) or merging.append(
                    spark.conf.get("spark.databricks.delta.schema.autoMerge.enabled", None))
                or {"numOutputRows": "1"})
    spark.conf.unset("spark.databricks.delta.schema.autoMerge.enabled")
    capsys.readouterr()
    assert load.fn_delta_load() is None
    assert calls == [chosen]
    # Schema auto-merge is set before the load and left on the session for its later
    # statements.
    assert merging == ["true"]
    assert spark.conf.get("spark.databricks.delta.schema.autoMerge.enabled", None) == "true"
    spark.conf.unset("spark.databricks.delta.schema.autoMerge.enabled")
    expected = {
        "append": ["inside inc load", "calliing append function", "completed apped load type"],
        "full": ["inside inc load"],
        "merge": ["inside inc load", "{'numOutputRows': '1'}",
                  "Delta table incremental load completed"],
    }[chosen]
    assert printed_lines(capsys) == expected


def test_missing_table_fails_naming_it_and_changes_nothing(spark, silver_schema, unique, capsys):
    load = loader(spark, template_config(unique, load_type="merge", keys="id"))
    load.fn_delta_load = lambda: pytest.fail("a missing table must not be loaded")
    spark.conf.unset("spark.databricks.delta.schema.autoMerge.enabled")
    capsys.readouterr()
    with pytest.raises(AnalysisException, match=f"tolvane_dev.silver.sales_orders_{unique} does not exist"):
        load.table_load()
    assert printed_lines(capsys) == ["does table exist False", "Delta Table does not exist"]
    assert not spark.catalog.tableExists(f"tolvane_dev.silver.sales_orders_{unique}")
    assert spark.conf.get("spark.databricks.delta.schema.autoMerge.enabled", None) is None


class AnsweringCatalog:
    """Stands in for the session's JVM-side object: its catalog answers tableExists
    from a list and records every request."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []

    def catalog(self):
        return self

    def tableExists(self, *args):
        self.requests.append(args)
        return self.answers.pop(0)


class Session:
    def __init__(self, jvm_side):
        self._jsparkSession = jvm_side


@pytest.mark.parametrize("answers, loads", [([False, True], True), ([True, False], False)])
def test_the_gate_asks_the_catalog_twice_and_follows_the_second_answer(spark, unique, capsys,
                                                                      answers, loads):
    load = loader(spark, template_config(unique, db="sales", table="orders"))
    catalog = AnsweringCatalog(answers)
    load.spark = Session(catalog)
    loaded = []
    load.fn_delta_load = lambda: loaded.append(True)
    capsys.readouterr()
    if loads:
        load.table_load()
    else:
        with pytest.raises(AnalysisException, match="sales_orders does not exist"):
            load.table_load()
    assert catalog.requests == [("tolvane_dev.silver.`sales_orders`",)] * 2
    assert loaded == ([True] if loads else [])
    assert printed_lines(capsys)[0] == f"does table exist {answers[0]}"


class FakeHistory:
    def __init__(self, frame):
        self.frame = frame

    def history(self, limit):
        assert limit == 1
        return self.frame


@pytest.mark.parametrize("metrics, expected", [
    ({"numFiles": "2", "numOutputRows": "3", "numOutputBytes": "90"}, {"numOutputRows": "3"}),
    ({"numTargetRowsUpdated": " 4 ", "numSourceRows": "9", "numTargetRowsInserted": "5",
      "numOutputRows": "9", "numTargetRowsDeleted": "0"},
     {"numTargetRowsUpdated": "4", "numTargetRowsInserted": "5", "numOutputRows": "9",
      "numTargetRowsDeleted": "0"}),
    ({"numFiles": "1"}, {}),
])
def test_statistics_keep_the_four_row_counts(spark, unique, capsys, monkeypatch, metrics, expected):
    frame = spark.createDataFrame([(metrics,)], "operationMetrics map<string,string>")
    names = []
    monkeypatch.setattr(DeltaTable, "forName",
                        lambda session, name: names.append(name) or FakeHistory(frame))
    load = loader(spark, template_config(unique, db="sales", table="orders"))
    capsys.readouterr()
    stats = load.fn_get_stats()
    delivered = [k for k in frame.first()[0] if k in expected]  # the map's own order
    assert stats == expected and list(stats) == delivered
    assert names == ["tolvane_dev.silver.`sales_orders`"]
    lines = printed_lines(capsys)
    assert lines[0] == "inside merge stats tolvane_dev.silver.sales_orders"
    assert lines[1].startswith("listrr----- [Row(operationMetrics=")


def test_statistics_of_a_commit_without_metrics_fail(spark, unique, monkeypatch):
    frame = spark.createDataFrame([(None,)], "operationMetrics map<string,string>")
    monkeypatch.setattr(DeltaTable, "forName", lambda session, name: FakeHistory(frame))
    with pytest.raises(TypeError, match="no operation metrics"):
        loader(spark, template_config(unique)).fn_get_stats()
    empty = frame.where(F.lit(False))
    monkeypatch.setattr(DeltaTable, "forName", lambda session, name: FakeHistory(empty))
    with pytest.raises(IndexError):
        loader(spark, template_config(unique)).fn_get_stats()
