"""A batch run holds its group's rows in Spark's cache only while the group runs: the
intake's rows and the rule engine's good rows are let go when the group is over, also
when it fails; the counts the run logs for the rule engine's results are those the engine
made."""

import pytest

from .batch_support import FILE_A, create_silver_table, land, put_template, summary, the_run

qualityrun = pytest.importorskip("velmora.qualityrun")


@pytest.fixture
def seen(monkeypatch):
    """The intake's rows and the rule engine's results of each group, as handed over."""
    frames = {"intake": [], "split": []}
    intake_class, rules_class = qualityrun.masterdata, qualityrun.AttributeValidator

    class Intake:
        def __init__(self, *args):
            self.intake = intake_class(*args)

        def fn_readFiles(self):
            rows = self.intake.fn_readFiles()
            frames["intake"].append(rows)
            return rows

    class Rules:
        def __init__(self, **kw):
            self.rules = rules_class(**kw)

        def fn_getattributesValidation(self, data):
            result = self.rules.fn_getattributesValidation(data)
            frames["split"].append(result)
            return result

    monkeypatch.setattr(qualityrun, "masterdata", Intake)
    monkeypatch.setattr(qualityrun, "AttributeValidator", Rules)
    return frames


def test_the_group_rows_are_let_go_when_the_group_is_over(spark, lake_root, metacon, template, seen):
    t = template
    put_template(metacon, t)
    create_silver_table(spark, t)
    land(metacon, lake_root, t, "a.csv", FILE_A)

    t.validator().validate()

    [rows], [(bad, good, _)] = seen["intake"], seen["split"]
    assert not rows.storageLevel.useMemory and not good.storageLevel.useMemory
    # the run counted what it loaded and stored, as the tables hold it
    logged = [s for s in summary(metacon, t, the_run(metacon, t)) if s[2] is not None][0]
    assert (int(logged[1]), int(logged[2])) == (spark.table(t.silver_table).count(),
                                                spark.table(t.bad_row_table).count())
    assert (vars(good).get("_velmora_rows"), vars(bad).get("_velmora_rows")) == (int(logged[1]), int(logged[2]))


def test_a_failing_group_lets_its_rows_go_too(spark, lake_root, metacon, template, seen, monkeypatch):
    t = template
    put_template(metacon, t)
    create_silver_table(spark, t)
    land(metacon, lake_root, t, "a.csv", FILE_A)

    class Failing:
        def __init__(self, *args):
            pass

        def table_load(self):
            raise RuntimeError("the Silver table is unreachable")

    monkeypatch.setattr(qualityrun, "DeltaTableLoad", Failing)
    with pytest.raises(RuntimeError, match="unreachable"):
        t.validator().validate()
    [rows] = seen["intake"]
    assert not rows.storageLevel.useMemory
