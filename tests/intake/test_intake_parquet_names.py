"""Parquet data given as single files beside folders of part files: the name each
pending file is recorded under in the metadata database (T_file_info.file_name, through
the intake's row-count report) and the Source_file of its rows, in both intakes."""

import shutil

import pytest

from intake_support import CountReader, config, lake_file, rows_of
from session_support import query_rows
from standins import metaseed
from velmora.batchintake import masterdata as earlier_masterdata
from velmora.batchintake2 import masterdata
from velmora.metaquery import Dbreader
from velmora.statuspost import Dbwriters


def land_parquet_folder(spark, landing, name, rows, parts=1):
    """A folder of part files named `name` (written under a plain name, then given its
    own); returns its lake path ending in "/"."""
    staged = lake_file(landing.lake_root, landing.parquet(spark, "staged", rows, "id int", parts=parts))
    target = lake_file(landing.lake_root, landing.path(name))
    target.parent.mkdir(parents=True, exist_ok=True)
    staged.rename(target)
    return landing.path(name) + "/"


def land_parquet_file(spark, landing, name, rows):
    """One plain parquet file (not a folder) named `name`; returns its lake path."""
    folder = lake_file(landing.lake_root, land_parquet_folder(spark, landing, "staged_file", rows))
    part = next(p for p in folder.iterdir() if p.name.startswith("part-") and p.suffix == ".parquet")
    target = lake_file(landing.lake_root, landing.path(name))
    target.parent.mkdir(parents=True, exist_ok=True)
    part.rename(target)
    shutil.rmtree(folder)
    return landing.path(name)


# Each case: the single file's name (landed in the folder "orders"), and a folder of two
# part files in the same group, given with or without its trailing "/". A folder path
# without its "/" names the same folder as the Source_file of its rows, so it is
# counted as well, under its last piece.
CASES = [
    ("plain", "orders_day1.parquet", "day", True),
    ("blanks", "orders day 1.parquet", "day", False),
    ("pattern", "orders[1]{a,b}*?.parquet", "d[a]y", True),
    ("named like a part file", "part-00000-orders.snappy.parquet", "day", True),
    ("backslash and escapes", "o\\1 %20#+.parquet", "day 2", False),
    ("no extension", "orders_day1", "day", True),
]


@pytest.mark.parametrize("name, folder_name, slash", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_single_parquet_file_is_recorded_under_its_own_name(spark, metacon, landing, unique,
                                                              name, folder_name, slash):
    fnt = "fnt" + unique
    file_path = land_parquet_file(spark, landing, "orders/" + name, [(1,), (2,), (3,)])
    folder = land_parquet_folder(spark, landing, folder_name, [(4,), (5,)], parts=2)
    folder_path = folder if slash else folder.rstrip("/")
    metaseed.put_pending_files(metacon, fnt, [
        {"Tracking_Id": f"t{i}-{unique}", "To_DL_Layer": path, "File_Id": f"f{i}-{unique}",
         "job_run_id": "job" + unique} for i, path in enumerate([file_path, folder_path])])
    # What the batch run hands the intake.
    list_of_files = [[p["File_Id"], p["To_DL_Layer"]] for p in Dbreader(metacon).fn_get_files_for_dqf(fnt)]
    cfg = config(fnt, "parquet", data_func="fn_read_parquet")

    def recorded():
        return sorted(query_rows(metacon, "SELECT FK_File_Id, file_name, row_cnt::text FROM dbo.T_file_info"
                                          " WHERE FNT_Id = ?", fnt))

    df = masterdata(Dbwriters(metacon), CountReader(), "job" + unique, "t", cfg, list_of_files,
                    "False", spark, "mover", "track" + unique).fn_readFiles()
    # The file's rows carry its own path, the part files' rows their folder's.
    assert rows_of(df, "Source_file", "id") == \
        sorted([(file_path, i) for i in (1, 2, 3)] + [(folder, i) for i in (4, 5)], key=repr)
    assert recorded() == [(f"f0-{unique}", name, "3"),
                          (f"f1-{unique}", folder_name + ("/" if slash else ""), "2")]

    # The earlier intake names every pending path by its last piece (the empty text for a
    # folder path ending in "/") and counts it whatever its form.
    df = earlier_masterdata(Dbwriters(metacon), CountReader(), "job" + unique, "t", cfg, list_of_files,
                            "False", spark, "mover").fn_readFiles()
    assert rows_of(df, "Source_file", "id") == \
        sorted([(file_path, i) for i in (1, 2, 3)] + [(folder_path, i) for i in (4, 5)], key=repr)
    assert recorded() == [(f"f0-{unique}", name, "3"),
                          (f"f1-{unique}", "" if slash else folder_name, "2")]
