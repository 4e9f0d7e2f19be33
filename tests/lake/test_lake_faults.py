"""The file mover under odd names: a file template stays one folder."""

import pytest

from lake_support import land_file, lake_file
from velmora.relocator import Movefiles


def bad_rows(spark, run, files):
    """Bad rows of a run: two per landed file, as the rule engine hands them over."""
    rows = []
    for n, source in enumerate(files):
        for k in range(2):
            rows.append((n * 10 + k, f"v{n}{k}", source, run, f"CheckNull_v{k}"))
    ddl = "id long, v string, Source_file string, tracking_id string, column_success string"
    return spark.createDataFrame(rows, ddl)


def stored(spark, unique):
    table = spark.table(f"tolvane_dev.silver.sales{unique}_orders_baddfdata")
    return sorted((r["Source_file"], r["v"], r["tracking_id"]) for r in table.collect())


@pytest.mark.parametrize("template", ["../../success/", "..", "a/b", "a\\b", "", "orders/", None])
def test_a_file_template_that_is_no_folder_name_moves_nothing(spark, mover_parts, lake_root,
                                                              unique, template):
    path = f"/Volumes/tolvane_dev/bronze/src_{unique}/landing/in_{unique}.csv"
    local = land_file(lake_root, path)
    mover_parts["fileTemplate"] = template
    mover = Movefiles(**mover_parts)
    error = TypeError if template is None else ValueError
    with pytest.raises(error, match="file template"):
        mover.fn_move_error_files(["9", path], "t", "9")
    assert local.exists() and mover_parts["dbwriter"].alerts == []
    with pytest.raises(error, match="file template"):
        mover.fn_move_baddf_silver(bad_rows(spark, "j", ["x"]), None, template, None)
    assert not lake_file(lake_root, f"/Volumes/tolvane_dev/silver/src_{unique}").exists()
