"""MERGE loads of the current loader: the plain upsert and the type-2 history merge,
on real Silver tables."""

import datetime
import re

import pytest
from delta.tables import DeltaTable

from delta_support import (create_table, good_rows, load_with, loader_table, table_rows,
                           template_config, version)
from session_support import printed_lines
from standins.records import silver_table

PLAIN_COLUMNS = "id bigint, name string, start_date timestamp, end_date timestamp, " \
                "current_status int, created_time timestamp"
EARLY = datetime.datetime(2020, 1, 1)
LATER = datetime.datetime(2021, 1, 1)


def run_load(spark, config, target, rows):
    from velmora.lakesink import DeltaTableLoad

    DeltaTableLoad(config, target, rows, spark).table_load()


def test_plain_upsert_updates_and_inserts(spark, silver_schema, unique, target, capsys):
    config = template_config(unique, load_type="merge", keys="id", fnt_id=f"12{unique}",
                             scd_enabled="0", scd_columns="name")
    name = silver_table(config)
    create_table(spark, name, PLAIN_COLUMNS, target,
                 rows=[(1, "one", EARLY, None, 1, EARLY), (2, "two", EARLY, None, 1, EARLY)])
    rows = good_rows(spark, [(2, "TWO"), (3, "three")], "id long, name string")
    capsys.readouterr()

    run_load(spark, config, target, rows)

    got = {r["id"]: r for r in spark.table(name).collect()}
    assert (got[1]["name"], got[1]["start_date"], got[1]["current_status"]) == ("one", EARLY, 1)
    # an update touches no audit column
    assert (got[2]["name"], got[2]["start_date"], got[2]["created_time"]) == ("TWO", EARLY, EARLY)
    assert got[3]["name"] == "three" and got[3]["start_date"] > EARLY
    assert (got[3]["end_date"], got[3]["current_status"], got[3]["created_time"]) == (None, 1, None)

    lines = printed_lines(capsys)
    view = f"newtesttable12{unique}"
    statement = [
        f"complete qry is MERGE INTO tolvane_dev.silver.`sales_orders_{unique}` d USING "
        f"global_temp.`{view}` dt",
        "ON d.`id` = dt.`id`",
        "WHEN MATCHED THEN",
        "UPDATE SET d.`id`=dt.`id`,d.`name`=dt.`name`",
        "WHEN NOT MATCHED",
        "THEN INSERT (`id`,`name`,start_date,end_date,current_status) VALUES "
        "(dt.`id`,dt.`name`,current_timestamp(),null,1)",
    ]
    at = lines.index(statement[0])
    assert lines[at:at + 6] == statement
    assert lines[at - 1] == "0"  # the history setting, off
    assert "pyLst is  ['id', 'name', 'start_date', 'end_date', 'current_status', 'created_time']" in lines
    assert "update_qry  d.`id`=dt.`id`,d.`name`=dt.`name`" in lines
    assert lines[-1] == "Delta table incremental load completed"
    history = DeltaTable.forName(spark, name).history(1).first()["operationMetrics"]
    assert lines[-2] == repr({k: history[k] for k in history if k in (
        "numOutputRows", "numTargetRowsInserted", "numTargetRowsUpdated", "numTargetRowsDeleted")})
    assert (history["numTargetRowsUpdated"], history["numTargetRowsInserted"]) == ("1", "1")
    # the view stays registered for the application
    assert spark.table(f"global_temp.{view}").count() == 2


def test_type2_merge_keeps_every_version(spark, silver_schema, unique, target, capsys):
    setting = "1"
    config = template_config(unique, load_type="merge", keys="cust", scd_enabled=setting,
                             scd_columns="city")
    name = silver_table(config)
    create_table(spark, name, "cust int, city string, phone string, start_date timestamp, "
                              "end_date timestamp, current_status int", target, rows=[
                     (1, "Oslo", "p1", EARLY, None, 1),      # will change city
                     (2, "Rome", "p2", EARLY, None, 1),      # unchanged city, new phone
                     (3, None, "p3", EARLY, None, 1),        # null city: no change seen
                     (1, "Bergen", "p0", datetime.datetime(2019, 1, 1), EARLY, 0),  # closed
                 ])
    rows = good_rows(spark, [(1, "Paris", "p1"), (2, "Rome", "p2b"), (3, "Lima", "p3"),
                             (4, "Kyiv", "p4")], "cust int, city string, phone string")
    capsys.readouterr()

    run_load(spark, config, target, rows)

    got = table_rows(spark, name, "cust", "city", "phone", "current_status")
    assert got == sorted([(1, "Bergen", "p0", 0), (1, "Oslo", "p1", 0), (1, "Paris", "p1", 1),
                          (2, "Rome", "p2b", 1), (3, "Lima", "p3", 1), (4, "Kyiv", "p4", 1)],
                         key=repr)
    rows_by = {(r["cust"], r["city"]): r for r in spark.table(name).collect()}
    closed, new = rows_by[(1, "Oslo")], rows_by[(1, "Paris")]
    assert closed["end_date"] is not None and closed["start_date"] == EARLY
    assert new["start_date"] == closed["end_date"] and new["end_date"] is None
    assert rows_by[(1, "Bergen")]["end_date"] == EARLY  # an earlier closed version is kept
    assert rows_by[(2, "Rome")]["start_date"] == EARLY  # updated in place
    assert rows_by[(4, "Kyiv")]["end_date"] is None

    lines = printed_lines(capsys)
    at = next(i for i, line in enumerate(lines) if line.startswith("complete qry is"))
    change = "d.`city` != dt.`city` or (dt.`city` is null and d.`city` is not null)"
    assert lines[at - 2:at] == [str(setting), change]
    table = f"tolvane_dev.silver.`sales_orders_{unique}`"
    assert lines[at:at + 13] == [
        f"complete qry is MERGE INTO {table} d USING",
        f"( select `cust` as mergekey,* from global_temp.`newtesttable7{unique}`",
        "union all",
        f"select null as mergekey,d.* from  global_temp.`newtesttable7{unique}` d",
        # here the incoming rows are d: a null among them is the new value
        f"join {table} dt on d.`cust` = dt.`cust` and (d.`city` != dt.`city` or "
        "(d.`city` is null and dt.`city` is not null)) and",
        "current_status=1)dt",
        "ON d.`cust`=dt.mergekey",
        f"WHEN MATCHED AND CURRENT_STATUS=1 AND ({change}) then",
        "update set d.end_date=current_timestamp(),current_status=0",
        "WHEN MATCHED AND CURRENT_STATUS=1 THEN",
        "UPDATE SET d.`cust`=dt.`cust`,d.`city`=dt.`city`,d.`phone`=dt.`phone`",
        "WHEN NOT MATCHED",
        "THEN INSERT (`cust`,`city`,`phone`,start_date,end_date,current_status) VALUES "
        "(dt.`cust`,dt.`city`,dt.`phone`,current_timestamp(),null,1)",
    ]
    metrics = DeltaTable.forName(spark, name).history(1).first()["operationMetrics"]
    assert (metrics["numTargetRowsUpdated"], metrics["numTargetRowsInserted"]) == ("3", "2")
    assert lines[-2] == repr({k: metrics[k] for k in metrics if k in (
        "numOutputRows", "numTargetRowsInserted", "numTargetRowsUpdated", "numTargetRowsDeleted")})


def test_quoted_names_work_and_cannot_change_the_statement(spark, silver_schema, unique, target):
    # a column whose name needs quoting loads; a key that tries to widen the ON
    # clause is one (missing) column name and changes nothing
    config = template_config(unique, load_type="merge", keys="order-no")
    name = silver_table(config)
    create_table(spark, name, "`order-no` int, `unit.price` int, start_date timestamp, "
                              "end_date timestamp, current_status int", target,
                 rows=[(1, 10, EARLY, None, 1), (2, 20, EARLY, None, 1)])
    schema = "`order-no` int, `unit.price` int"
    run_load(spark, config, target, good_rows(spark, [(1, 11)], schema))
    assert table_rows(spark, name, "`order-no`", "`unit.price`") == [(1, 11), (2, 20)]

    before = version(spark, name)
    config["deltalake_configs"]["KeyColumns"] = "order-no` = dt.`order-no` or 1=1 or d.`order-no"
    with pytest.raises(ValueError, match="is not a column of the rows to load"):
        run_load(spark, config, target, good_rows(spark, [(2, 99)], schema))
    assert version(spark, name) == before
    assert table_rows(spark, name, "`order-no`", "`unit.price`") == [(1, 11), (2, 20)]


REFUSED = [
    (dict(KeyColumns="id,code"), r"the key column 'code' \(deltalake_configs KeyColumns\) is not a "
                                 r"column of the rows to load"),
    (dict(SCD_Column="city"), r"the tracked column 'city' \(deltalake_configs SCD_Column\) is not "
                              r"a column of the rows"),
    (dict(SCD_Column=None), r"SCD_Column is empty"),
    (dict(KeyColumns=None), r"KeyColumns is empty"),
    (dict(rows=("id long, name string, qty string", [(1, "a", "7"), (2, "b", "many")])),
     r"the value 'many' of column 'qty' does not convert to the type int"),
    (dict(rows=("id long, name string", [(1, "a")])),
     r"the table column 'qty' is not a column of the rows to load"),
]


def test_rows_that_do_not_fit_are_refused_before_the_merge(spark, silver_schema, unique, target):
    name = silver_table(template_config(unique))
    create_table(spark, name, "id bigint, name string, qty int, start_date timestamp, "
                              "end_date timestamp, current_status int", target,
                 rows=[(1, "old", 1, EARLY, None, 1)])
    before = version(spark, name)
    for change, message in REFUSED:
        # the history setting on, as a number: the type-2 MERGE reads SCD_Column
        config = template_config(unique, load_type="merge", keys="id", scd_enabled=1,
                                 scd_columns="name")
        schema, data = change.pop("rows", ("id long, name string, qty int", [(1, "a", 3)]))
        config["deltalake_configs"].update(change)
        with pytest.raises(ValueError, match=rf"table tolvane_dev.silver.sales_orders_{unique}.*{message}"):
            run_load(spark, config, target, good_rows(spark, data, schema))
    assert version(spark, name) == before
    assert table_rows(spark, name, "id", "name", "qty") == [(1, "old", 1)]


# Batches whose key (all key columns) repeats, and the keys the refusal shows; None:
# the batch loads (a null never equals a key, so such rows never meet a table row).
REPEATED = [
    ("id", [(1, "x", "a"), (1, "x", "b"), (3, "y", "c")], "1"),  # a key of the table
    ("id", [(2, "x", "n"), (2, "x", "n")], "2"),  # the same new row from two landed files
    ("id,code", [(1, "x", "a"), (1, "y", "b"), (2, "y", "c"), (2, "y", "c")], "(2, 'y')"),
    ("id", [(k, "x", "n") for k in (16, 15, 14, 13, 12, 11, 10) for _ in "ab"],
     "10, 11, 12, 13, 14 and more"),
    ("id,code", [(4, None, "a"), (4, None, "b"), (None, "z", "c"), (None, "z", "d")], None),
]


@pytest.mark.parametrize("module, history", [("lakesink", "0"), ("lakesink", "1"),
                                             ("lakesink2", None)])
def test_repeated_key_in_the_batch_is_refused_before_the_merge(spark, silver_schema, unique, target,
                                                               module, history):
    columns = "id bigint, code string, name string"
    if module == "lakesink":
        columns += ", start_date timestamp, end_date timestamp, current_status int"
    existing = (1, "x", "one") + ((EARLY, None, 1) if module == "lakesink" else ())
    config, name = loader_table(spark, module, unique)
    create_table(spark, name, columns, target, rows=[existing])
    for keys, data, shown in REPEATED:
        config, _ = loader_table(spark, module, unique, load_type="merge", keys=keys,
                                 scd_enabled=history, scd_columns="name")
        rows = good_rows(spark, data, "id long, code string, name string")
        if shown is None:
            load_with(spark, module, config, target, rows)
            continue
        before = version(spark, name)
        names = ", ".join(repr(k) for k in keys.split(","))
        message = (f"table {name}: a MERGE takes one row per key, and keys (deltalake_configs "
                   f"KeyColumns {names}) repeat among the rows to load: {shown}; nothing was written")
        with pytest.raises(ValueError, match=re.escape(message) + "$"):
            load_with(spark, module, config, target, rows)
        assert version(spark, name) == before
        assert table_rows(spark, name, "id", "code", "name") == [(1, "x", "one")]
    # the batch with null key values was loaded, every row of it
    assert table_rows(spark, name, "id", "code", "name") == sorted(
        [(1, "x", "one"), (4, None, "a"), (4, None, "b"), (None, "z", "c"), (None, "z", "d")],
        key=repr)


# Type-2 history: the table's versions (id, code, city, phone, current_status) before,
# the incoming rows (id, code, city, phone), and the versions after.
HISTORY = {
    "a value that becomes null closes the version; a null that gets a value does not": (
        "id",
        [(1, "a", "Oslo", "p1", 1), (2, "a", None, "p2", 1), (3, "a", None, "p3", 1)],
        [(1, "a", None, "p1"), (2, "a", "Rome", "p2"), (3, "a", None, "p3b")],
        [(1, "a", "Oslo", "p1", 0), (1, "a", None, "p1", 1), (2, "a", "Rome", "p2", 1),
         (3, "a", None, "p3b", 1)],
    ),
    "a composite key matches on every key column": (
        "id,code",
        [(1, "a", "Oslo", "p1", 1), (1, "b", "Rome", "p2", 1)],
        [(1, "a", "Paris", "p1"), (1, "b", "Rome", "p2b"), (1, "c", "Kyiv", "p3")],
        [(1, "a", "Oslo", "p1", 0), (1, "a", "Paris", "p1", 1), (1, "b", "Rome", "p2b", 1),
         (1, "c", "Kyiv", "p3", 1)],
    ),
    "a new composite key leaves a key sharing its first column alone": (
        "id,code",
        [(1, "b", "Rome", "p2", 1)],
        [(1, "a", "Oslo", "p1")],
        [(1, "a", "Oslo", "p1", 1), (1, "b", "Rome", "p2", 1)],
    ),
}


@pytest.mark.parametrize("case", list(HISTORY))
def test_type2_history_cases(spark, silver_schema, unique, target, capsys, case):
    keys, before, incoming, after = HISTORY[case]
    config = template_config(unique, load_type="merge", keys=keys, scd_enabled="1",
                             scd_columns="city")
    name = silver_table(config)
    create_table(spark, name, "id int, code string, city string, phone string, "
                              "start_date timestamp, end_date timestamp, current_status int",
                 target, rows=[row[:4] + (EARLY, None if row[4] else EARLY, row[4])
                               for row in before])
    capsys.readouterr()

    run_load(spark, config, target,
             good_rows(spark, incoming, "id int, code string, city string, phone string"))

    assert table_rows(spark, name, "id", "code", "city", "phone", "current_status") == \
        sorted(after, key=repr)
    for version_row in spark.table(name).collect():
        closed = version_row["current_status"] == 0
        assert (version_row["end_date"] is not None) == closed
    lines = printed_lines(capsys)
    on = " and ".join(f"d.`{k}`=dt.mergekey{i + 1 if i else ''}"
                      for i, k in enumerate(keys.split(",")))
    assert f"ON {on}" in lines


@pytest.mark.parametrize("module, history", [("lakesink", "0"), ("lakesink", "1"),
                                             ("lakesink2", None)])
def test_template_id_that_is_no_plain_name_names_the_view(spark, silver_schema, unique, target,
                                                          module, history):
    fnt_id = f"12-3.{unique}"
    config, name = loader_table(spark, module, unique, load_type="merge", keys="id",
                                fnt_id=fnt_id, scd_enabled=history, scd_columns="name")
    columns = "id bigint, name string"
    if module == "lakesink":
        columns += ", start_date timestamp, end_date timestamp, current_status int"
    create_table(spark, name, columns, target)

    load_with(spark, module, config, target, good_rows(spark, [(1, "a")], "id long, name string"))

    assert table_rows(spark, name, "id", "name") == [(1, "a")]
    assert spark.table(f"global_temp.`newtesttable{fnt_id}`").count() == 1
