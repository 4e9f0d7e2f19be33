"""A batch run closes the metadata connections it opens (its own, which holds the
template's lock, and the run-log writer's), whether it completes or fails: many runs
in one process hold no more connections than none."""

import pytest

from session_support import open_metadata_connections, query_rows

from .batch_support import FILE_A, FILE_B, create_silver_table, land, pending, put_template

qualityrun = pytest.importorskip("velmora.qualityrun")


def test_runs_that_complete_or_fail_leave_no_connection_open(spark, lake_root, metacon, unique):
    from .batch_support import Template

    good, broken = Template(unique), Template(unique + "x")
    put_template(metacon, good, dqf=False)
    create_silver_table(spark, good)
    put_template(metacon, broken, file_type="parquet", data_func="api_1_109")
    create_silver_table(spark, broken)
    before = open_metadata_connections(spark, metacon)

    land(metacon, lake_root, good, "a.csv", FILE_A)
    good.validator().validate()
    assert open_metadata_connections(spark, metacon) == before

    # A run that fails in its group, while it holds the template's lock.
    landed = land(metacon, lake_root, broken, "broken.parquet", "this is no parquet file")
    with pytest.raises(Exception) as failure:
        broken.validator().validate()
    assert any(n.endswith("step: intake") for n in failure.value.__notes__)
    assert open_metadata_connections(spark, metacon) == before
    assert pending(metacon, broken) == [landed]
    # The template's lock went back: another session takes it at once.
    assert query_rows(metacon, "select dbo.sp_try_lock_template(?)::text", broken.fnt_id) == [("true",)]
    assert query_rows(metacon, "select dbo.sp_unlock_template(?)::text", broken.fnt_id) == [("true",)]

    land(metacon, lake_root, good, "b.csv", FILE_B)
    good.validator().validate()
    assert open_metadata_connections(spark, metacon) == before
    assert pending(metacon, good) == []
    assert spark.table(good.silver_table).count() == 8
