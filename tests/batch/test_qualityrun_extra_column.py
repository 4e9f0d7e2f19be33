"""A landed file with a column that the template does not name: a run keeps it whatever
rows fail and whatever ran before in the session. The bad-row table gains the column
(whether the run's append creates the table or finds one an earlier run made); the
Silver table gains it by an append or a full load and leaves it out of a MERGE. The
loader sets the session's schema auto-merge on before its load and leaves it on; the
bad-row append does not depend on it."""

import pytest
from pyspark.sql import functions as F

from session_support import AUTO_MERGE, kept_settings, put_setting

from .batch_support import Template, create_silver_table, land, pending, put_template

qualityrun = pytest.importorskip("velmora.qualityrun")

HEADER = "order_id,customer,order_date,amount,updated"
COLUMNS = ["order_id", "customer", "order_date", "amount", "updated"]
DDL = "order_id INT, customer STRING, order_date STRING, amount STRING, updated INT"
HISTORY = ["start_date", "end_date", "current_status"]
HISTORY_DDL = ", start_date TIMESTAMP, end_date TIMESTAMP, current_status INT"

GOOD = "1,Alba,2024-03-01,250.00,1,good note"
BAD = "2,,2024-03-02,80.00,1,bad note"  # no customer
# an earlier file of the template, without the column: its one row fails
EARLIER = HEADER + "\n3,,2024-03-03,10.00,1\n"

# (setting before the run, rows of the file, an earlier run made the bad-row table)
SCENARIOS = {
    "good rows only": (None, [GOOD], False),
    "a bad row, the bad-row table made earlier": (None, [GOOD, BAD], True),
    "a bad row, the bad-row table made earlier, auto-merge on before": ("true", [GOOD, BAD], True),
    "a bad row, the first bad-row append, auto-merge off before": ("false", [GOOD, BAD], False),
}


@pytest.fixture(autouse=True)
def setting_put_back(spark):
    """The session's auto-merge setting as it was before each test."""
    with kept_settings(spark, [AUTO_MERGE]):
        yield


def notes(spark, table):
    """{order_id: note} of the table's rows (None where a row has no note)."""
    rows = spark.table(table)
    if "note" not in rows.columns:
        rows = rows.withColumn("note", F.lit(None))
    return {int(r.order_id): r.note for r in rows.select("order_id", "note").collect()}


@pytest.mark.parametrize("load_type", ["append", "full", "merge"])
def test_an_unnamed_column_is_kept_whatever_rows_fail_and_ran_before(spark, lake_root, metacon,
                                                                     unique, load_type):
    merge = load_type == "merge"
    silver_columns = COLUMNS + (HISTORY if merge else ["note"])
    for n, (name, (setting, rows, earlier)) in enumerate(SCENARIOS.items()):
        t = Template(f"{unique}{n}")
        put_template(metacon, t, load_type=load_type)
        create_silver_table(spark, t, DDL + (HISTORY_DDL if merge else ""))
        if earlier:
            land(metacon, lake_root, t, "earlier.csv", EARLIER)
            t.validator().validate()
        put_setting(spark, AUTO_MERGE, setting)
        land(metacon, lake_root, t, "noted.csv", HEADER + ",note\n" + "".join(r + "\n" for r in rows))

        t.validator().validate()

        assert spark.conf.get(AUTO_MERGE, None) == "true", name
        assert pending(metacon, t) == [], name
        # the Silver table: the column is added by an append or a full load, which store
        # the good row's value; a MERGE writes the table's own columns
        assert spark.table(t.silver_table).columns == silver_columns, name
        assert notes(spark, t.silver_table) == {1: None if merge else "good note"}, name
        # the bad-row table keeps every landed column of a bad row
        if BAD in rows:
            assert "note" in spark.table(t.bad_row_table).columns, name
            assert notes(spark, t.bad_row_table) == {2: "bad note", **({3: None} if earlier else {})}, name
        else:
            assert not spark.catalog.tableExists(t.bad_row_table), name


@pytest.mark.parametrize("load_type", ["append", "full", "merge"])
@pytest.mark.parametrize("module", ["lakesink", "lakesink2"])
def test_each_loader_sets_schema_merge_and_leaves_it_on(spark, silver_schema, unique, module,
                                                            load_type):
    """Both loaders add a column the table lacks by an append or a full load, never by
    a MERGE, whatever the session's setting was before; each sets it on before its
    load and leaves it on, also when the load fails."""
    from delta_support import create_table, good_rows, load_with, loader_table

    history = ", start_date TIMESTAMP, end_date TIMESTAMP, current_status INT"
    for n, setting in enumerate([None, "false", "true"]):
        config, table = loader_table(spark, module, f"{unique}x{n}", load_type=load_type,
                                     keys="order_id")
        target = f"/Volumes/tolvane_dev/silver/success/noted_{unique}_{n}/"
        create_table(spark, table, "order_id INT, customer STRING" +
                     (history if module == "lakesink" and load_type == "merge" else ""), target)
        put_setting(spark, AUTO_MERGE, setting)
        rows = good_rows(spark, [(1, "Alba", "good note")], "order_id int, customer string, note string")
        load_with(spark, module, config, target, rows)

        assert spark.conf.get(AUTO_MERGE, None) == "true"
        assert notes(spark, table) == {1: None if load_type == "merge" else "good note"}

        # a load that fails (a value the table cannot take) has set it all the same
        put_setting(spark, AUTO_MERGE, setting)
        refused = good_rows(spark, [("x", "Dun", "n")], "order_id string, customer string, note string")
        with pytest.raises(ValueError, match="'x'"):
            load_with(spark, module, config, target, refused)
        assert spark.conf.get(AUTO_MERGE, None) == "true"
