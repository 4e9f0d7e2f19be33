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


class FailingWriter(qualityrun.commonlogs):
    """A run-log writer whose construction fails after it opened its connection."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.con.close()  # what a failed construction would leave is not the point here
        raise RuntimeError("no run-log writer")


class WriterThatFailsToClose(qualityrun.commonlogs):
    """Closes its connection, then reports a failure of closing."""

    def close(self):
        super().close()
        raise RuntimeError("closing failed")


class FailingReader(qualityrun.Dbreader):
    def fn_get_files_for_dqf(self, fnt_id):
        raise LookupError("pending files unreadable")


@pytest.mark.parametrize("replaced, raised, step", [
    # The run fails after connection one is open and before the writer exists.
    ({"commonlogs": FailingWriter}, RuntimeError, "run-log writer"),
    # The run fails under the lock, and closing fails too: the run's failure is raised.
    ({"Dbreader": FailingReader, "commonlogs": WriterThatFailsToClose}, LookupError, "pending files"),
    # The run went well and closing failed: that failure is raised, the other
    # connection closed all the same.
    ({"commonlogs": WriterThatFailsToClose}, RuntimeError, "closing the metadata connections"),
])
def test_connections_are_closed_whichever_step_fails(spark, metacon, template, monkeypatch,
                                                     replaced, raised, step):
    put_template(metacon, template)
    before = open_metadata_connections(spark, metacon)
    for name, cls in replaced.items():
        monkeypatch.setattr(qualityrun, name, cls)

    with pytest.raises(raised) as failure:
        template.validator().validate()

    assert failure.value.__notes__[-1].endswith(f"step: {step}")
    assert open_metadata_connections(spark, metacon) == before
