"""utilityfunction: the row key id, the hourly date-partition path and the listing of
files below a lake folder, against the real dbfs file system of the test's lake root."""

import datetime

import pandas as pd
import pytest
from pyspark.sql.types import LongType

from lake_support import fix_clock, lake_file, land_file, local_ctime
from velmora import toolbox
from velmora.toolbox import utilityfunction


# ------------------------------------------------------------------ construction

def test_constructor_keeps_its_four_arguments(spark):
    by_position = utilityfunction("con", "Bronze", "Silver", "sap")
    by_name = utilityfunction(dbcon="con", source_dl_layer="Bronze", dest_dl_layer="Silver",
                              sourcename="sap")
    for uf in (by_position, by_name):
        assert (uf.con, uf.source_dl_layer, uf.dest_dl_layer, uf.sourcename) == \
            ("con", "Bronze", "Silver", "sap")
    with pytest.raises(TypeError):
        utilityfunction("con", "Bronze", "Silver")
    with pytest.raises(TypeError):
        by_position.fn_put_datepartition("extra")


# ------------------------------------------------------------------ row key

@pytest.mark.parametrize("partitions, expected", [
    (1, [0, 1, 2, 3, 4, 5]),
    (2, [0, 1, 2, 2**33, 2**33 + 1, 2**33 + 2]),
])
def test_row_key_is_unique_and_increasing_in_partition_order(spark, utilities, partitions,
                                                             expected):
    data = spark.range(0, 6, numPartitions=partitions).withColumnRenamed("id", "value")
    indexed = utilities.fn_addindex(data)
    assert indexed.columns == ["value", "id"]
    assert data.columns == ["value"]
    rows = indexed.collect()
    assert [r.value for r in rows] == list(range(6))
    assert [r.id for r in rows] == expected
    field = indexed.schema["id"]
    assert field.dataType == LongType() and field.nullable is False


def test_row_key_replaces_a_column_of_that_name_in_place(spark, utilities):
    data = spark.createDataFrame([("a", "file-1", 1.5), ("b", "file-2", 2.5)],
                                 "k string, ID string, x double").coalesce(1)
    indexed = utilities.fn_addindex(data)
    assert indexed.columns == ["k", "id", "x"]
    assert [(r.k, r.id, r.x) for r in indexed.collect()] == [("a", 0, 1.5), ("b", 1, 2.5)]


def test_empty_frame_gains_the_key_and_stays_empty(spark, utilities):
    indexed = utilities.fn_addindex(spark.createDataFrame([], "a string"))
    assert indexed.dtypes == [("a", "string"), ("id", "bigint")]
    assert indexed.count() == 0


def test_row_key_needs_a_dataframe(utilities):
    with pytest.raises(AttributeError):
        utilities.fn_addindex([1, 2])


# ------------------------------------------------------------------ date partition

@pytest.mark.parametrize("moment, path", [
    ((2024, 5, 7, 13, 5), "/2024/05/07/13/"),
    ((2025, 1, 1, 0, 30), "/2025/01/01/00/"),
    ((2024, 12, 31, 23, 59, 59), "/2024/12/31/23/"),
    ((999, 3, 4, 5), "/0999/03/04/05/"),
])
def test_date_partition_of_a_fixed_clock(utilities, monkeypatch, moment, path):
    fix_clock(monkeypatch, *moment)
    assert utilities.fn_put_datepartition() == path


def test_date_partition_reads_the_clock_once(utilities, monkeypatch):
    # a clock that moves past the hour between two readings
    readings = iter([datetime.datetime(2024, 12, 31, 23, 59, 59, 999999),
                     datetime.datetime(2025, 1, 1, 0, 0)])
    calls = []

    def clock():
        calls.append(1)
        return next(readings)

    monkeypatch.setattr(toolbox, "clock", clock)
    assert utilities.fn_put_datepartition() == "/2024/12/31/23/"
    assert len(calls) == 1
    assert utilities.fn_put_datepartition() == "/2025/01/01/00/"


def test_date_partition_follows_the_local_clock(utilities):
    before = datetime.datetime.now()
    path = utilities.fn_put_datepartition()
    after = datetime.datetime.now()
    assert path in {before.strftime("/%Y/%m/%d/%H/"), after.strftime("/%Y/%m/%d/%H/")}


# ------------------------------------------------------------------ file listing

@pytest.fixture
def landing(lake_root, unique):
    """A landing folder with files in the hours 10 and 12 of 7 May 2024 (11 is missing):
    10/a.csv, 10/sub/b.csv, 12/c.csv, and one file above the hours."""
    base = f"dbfs:/landing_{unique}"
    files = {name: land_file(lake_root, f"{base}/{name}") for name in
             ["top.csv", "2024/05/07/10/a.csv", "2024/05/07/10/sub/b.csv", "2024/05/07/12/c.csv"]}
    return base, files


def record(base, files, name):
    return {"CreatedTime": local_ctime(files[name]), "FileName": name.rsplit("/", 1)[-1],
            "FilePath": "/dbfs" + base.removeprefix("dbfs:") + "/" + name}


def test_hourly_listing_skips_a_failing_hour_after_printing(utilities, landing, capsys):
    base, files = landing
    result = utilities.fn_get_list_of_paths(base, "2024-05-07 10:00", "2024-05-07 12:00")
    assert result == [record(base, files, n) for n in
                      ["2024/05/07/10/a.csv", "2024/05/07/10/sub/b.csv", "2024/05/07/12/c.csv"]]
    assert [list(r) for r in result] == [["CreatedTime", "FileName", "FilePath"]] * 3

    hour = f"{base}/2024/05/07/"
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if not line.startswith("dir path is ")] == [
        hour + "10",
        "ls path is " + hour + "10",
        "ls path is " + hour + "10/sub/",
        hour + "11",
        "ls path is " + hour + "11",
        "No such file or directory: " + hour + "11",
        hour + "12",
        "ls path is " + hour + "12",
    ]
    assert [i for i, line in enumerate(lines) if line.startswith("dir path is ")] == [2, 4, 10]
    assert "FileInfo(path='" + hour + "10/a.csv'" in lines[2]


@pytest.mark.parametrize("start, end, hours", [
    ("2024-05-07 10:30", "2024-05-07 12:00", ["10", "11"]),
    ("2024-05-07 12:00", "2024-05-07 12:00", ["12"]),
    (pd.Timestamp("2024-05-07 11:00"), pd.Timestamp("2024-05-07 12:59"), ["11", "12"]),
    ("2024-05-07 12:00", "2024-05-07 10:00", []),
])
def test_hourly_listing_walks_the_hours_of_the_range(utilities, landing, capsys, start, end, hours):
    base, files = landing
    result = utilities.fn_get_list_of_paths(base, start, end)
    printed = [line for line in capsys.readouterr().out.splitlines()
               if line.startswith(base + "/2024/")]
    assert printed == [f"{base}/2024/05/07/{h}" for h in hours]
    expected = [n for n in files if n.startswith("2024/") and n.split("/")[3] in hours]
    assert [r["FilePath"] for r in result] == [record(base, files, n)["FilePath"] for n in expected]


def test_whole_tree_without_a_start(utilities, landing, capsys):
    base, files = landing
    result = utilities.fn_get_list_of_paths(base, None, "not read")
    assert result == [record(base, files, n) for n in
                      ["top.csv", "2024/05/07/10/a.csv", "2024/05/07/10/sub/b.csv",
                       "2024/05/07/12/c.csv"]]
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith(("ls path is ", "dir path is ")) for line in lines)
    assert lines[0] == "ls path is " + base


def test_tree_without_files_and_path_ending_in_slash(utilities, lake_root, unique, capsys):
    base = f"dbfs:/empty_{unique}"
    lake_file(lake_root, base + "/2024/05/07/10/nothing").mkdir(parents=True)
    assert utilities.fn_get_list_of_paths(base, None, None) == []
    capsys.readouterr()
    assert utilities.fn_get_list_of_paths(base + "/", "2024-05-07 10:00", "2024-05-07 10:00") == []
    assert capsys.readouterr().out.splitlines()[0] == base + "//2024/05/07/10"


def test_whole_tree_failure_reaches_the_caller(utilities, unique):
    with pytest.raises(FileNotFoundError):
        utilities.fn_get_list_of_paths(f"dbfs:/missing_{unique}", None, None)


def test_start_without_end_fails_before_printing(utilities, landing, capsys):
    base, _ = landing
    with pytest.raises(ValueError):
        utilities.fn_get_list_of_paths(base, "2024-05-07 10:00", None)
    assert capsys.readouterr().out == ""


class Handle:
    """Workspace utilities that list through the real ones, with one fault injected."""

    def __init__(self, spark, fail_below=None, ghost_in=None):
        from pyspark.dbutils import DBUtils, FileInfo

        real = DBUtils(spark).fs
        outer = self

        class Fs:
            def ls(self, path):
                if outer.fail_below and outer.fail_below in path:
                    raise PermissionError(f"cannot list {path}")
                entries = real.ls(path)
                if outer.ghost_in and path.endswith(outer.ghost_in):
                    entries.append(FileInfo(path + "/ghost.csv", "ghost.csv", 1, 0, False))
                return entries

        self.fs = Fs()
        self.fail_below, self.ghost_in = fail_below, ghost_in


def test_a_deep_failure_drops_the_whole_hour(spark, utilities, landing, monkeypatch, capsys):
    base, files = landing
    monkeypatch.setattr(toolbox, "dbutils", Handle(spark, fail_below="/sub/"))
    result = utilities.fn_get_list_of_paths(base, "2024-05-07 10:00", "2024-05-07 12:00")
    # a.csv was listed before the failure in its hour, and is left out with it
    assert result == [record(base, files, "2024/05/07/12/c.csv")]
    assert f"cannot list {base}/2024/05/07/10/sub/" in capsys.readouterr().out.splitlines()


def test_a_file_without_time_stamp_fails_its_hour_and_every_later_one(spark, utilities, landing,
                                                                      lake_root, monkeypatch,
                                                                      capsys):
    base, files = landing
    land_file(lake_root, f"{base}/2024/05/07/11/d.csv")
    monkeypatch.setattr(toolbox, "dbutils", Handle(spark, ghost_in="/11"))
    result = utilities.fn_get_list_of_paths(base, "2024-05-07 10:00", "2024-05-07 12:00")
    assert result == [record(base, files, n) for n in ["2024/05/07/10/a.csv", "2024/05/07/10/sub/b.csv"]]
    ghost = "/dbfs" + base.removeprefix("dbfs:") + "/2024/05/07/11/ghost.csv"
    errors = [line for line in capsys.readouterr().out.splitlines() if ghost in line]
    assert len(errors) == 2 and all("No such file or directory" in e for e in errors)


def test_interruptions_pass_through_the_hour_guard(spark, utilities, landing, monkeypatch):
    base, _ = landing

    class Interrupting:
        class fs:
            @staticmethod
            def ls(path):
                raise KeyboardInterrupt

    monkeypatch.setattr(toolbox, "dbutils", Interrupting())
    with pytest.raises(KeyboardInterrupt):
        utilities.fn_get_list_of_paths(base, "2024-05-07 10:00", "2024-05-07 11:00")


def test_listing_handle_belongs_to_the_active_session(spark, landing):
    from pyspark.dbutils import FileInfo

    base, _ = landing
    entries = toolbox.dbutils.fs.ls(base)
    assert all(isinstance(e, FileInfo) for e in entries)
    assert [e.path for e in entries] == [base + "/2024/", base + "/top.csv"]

