"""A landed column named as the run's row key `id` (in any letter case, as Spark
resolves names) is refused, never replaced by the key: a template that expects such a
column before any of its files is read, and rows read with such a column before the key
is added, with the quality flag on or off and whatever the file type. Nothing of the
group is stored, and the files stay pending."""

import json

import pandas as pd
import pytest

from session_support import run_sql

from .batch_support import (attribute, column, create_silver_table, error_reasons, lake_file, land,
                            pending, put_template, run_ids, run_log)

qualityrun = pytest.importorskip("velmora.qualityrun")

# The Silver table of the tests: it has a column `id`, as a table of such files would.
SILVER_DDL = "id STRING, label STRING"


def note_of(exc):
    notes = [n for n in getattr(exc, "__notes__", []) if n.startswith("DQFValidator.validate")]
    assert len(notes) == 1, getattr(exc, "__notes__", None)
    return notes[0]


def assert_nothing_stored(spark, metacon, t):
    assert spark.table(t.silver_table).count() == 0
    assert not spark.catalog.tableExists(t.bad_row_table)
    for job in run_ids(metacon, t):
        assert error_reasons(metacon, job) == []
    assert pending(metacon, t) == t.landed


def land_rows(metacon, lake_root, t, file_type, key):
    """Lands two rows (key 7 label a, key 8 label b) with the key column named `key`, as a
    file of the given type; returns its pending path."""
    rows = [(7, "a"), (8, "b")]
    if file_type in ("csv", "txt"):
        text = f"{key},label\n" + "".join(f"{k},{v}\n" for k, v in rows)
        return land(metacon, lake_root, t, f"rows.{file_type}", text)
    if file_type == "json":
        text = json.dumps([{key: k, "label": v} for k, v in rows], ensure_ascii=False)
        return land(metacon, lake_root, t, "rows.json", text)
    if file_type == "xml":
        text = "<rows>" + "".join(f"<row><{key}>{k}</{key}><label>{v}</label></row>"
                                  for k, v in rows) + "</rows>"
        return land(metacon, lake_root, t, "rows.xml", text)
    assert file_type == "parquet"
    path = land(metacon, lake_root, t, "rows.parquet", "")
    pd.DataFrame({key: [k for k, _ in rows], "label": [v for _, v in rows]}).to_parquet(
        lake_file(lake_root, path), index=False)
    return path


def put_rows_template(metacon, t, file_type, dqf, columns, rules):
    data_func = {"json": "jsondata_96", "parquet": "fn_read_parquet"}.get(file_type)
    put_template(metacon, t, file_type=file_type, dqf=dqf, columns=columns, rules=rules,
                 key_columns="label", data_func=data_func)
    if file_type == "xml":
        run_sql(metacon, "update dbo.t_mst_fnt_file_settings set xmlroottag = 'rows',"
                         f" xmldetailstag = 'row' where fnt_id = '{t.fnt_id}'")


# The files carry the column; the template expects only `label`.
@pytest.mark.parametrize("file_type, dqf, key", [
    ("csv", True, "id"),
    ("csv", False, "id"),
    ("csv", True, "ID"),
    ("txt", False, "Id"),
    ("json", True, "iD"),
    ("json", False, "ID"),
    ("parquet", True, "ID"),
    ("parquet", False, "id"),
    ("xml", True, "Id"),
    ("xml", False, "ID"),
    # Spark's resolution matches the dotless small i and the dotted capital I too
    ("csv", False, "\u0131d"),
    ("json", True, "\u0130D"),
])
def test_rows_read_with_a_column_named_id_are_refused_before_the_key(
        spark, lake_root, metacon, template, file_type, dqf, key):
    t = template
    put_rows_template(metacon, t, file_type, dqf, [column("label")], [attribute("CheckNull", "label")])
    create_silver_table(spark, t, SILVER_DDL)
    landed = land_rows(metacon, lake_root, t, file_type, key)

    with pytest.raises(ValueError) as failure:
        t.validator().validate()

    text = str(failure.value)
    assert text.startswith(f"template '{t.fnt_id}', group '{t.fnt_id}': the rows read from the "
                           f"landed files ({landed}) carry a column {key!r} ")
    assert "clashes with the batch run's row key `id`" in text
    assert "nothing of the group was checked or loaded" in text
    assert note_of(failure.value) == (f"DQFValidator.validate: template '{t.fnt_id}', "
                                      f"group '{t.fnt_id}', step: row key clash")
    assert_nothing_stored(spark, metacon, t)
    [job] = run_ids(metacon, t)
    assert [r[0] for r in run_log(metacon, t, job)] == ["start"]


# The template expects the column: refused before any file is read and anything written.
@pytest.mark.parametrize("file_type, dqf, key", [
    ("csv", True, "id"),
    ("csv", False, "ID"),
    ("json", True, "Id"),
    ("parquet", False, "iD"),
    ("xml", True, "\u0130d"),
])
def test_template_expecting_a_column_named_id_is_refused_before_reading(
        spark, lake_root, metacon, template, file_type, dqf, key):
    t = template
    put_rows_template(metacon, t, file_type, dqf, [column(key, "int", 0), column("label")],
                      [attribute("CheckNull", f"{key},label")])
    create_silver_table(spark, t, SILVER_DDL)

    # without pending files there is nothing to refuse
    t.validator().validate()
    assert run_ids(metacon, t) == []

    landed = land_rows(metacon, lake_root, t, file_type, key)
    # the file is gone: a run that read it would fail at the intake instead
    lake_file(lake_root, landed).unlink()

    with pytest.raises(ValueError) as failure:
        t.validator().validate()

    text = str(failure.value)
    assert text.startswith(f"template '{t.fnt_id}': its expected column {key!r} clashes with the "
                           "batch run's row key `id`")
    assert "no file was read" in text
    assert note_of(failure.value) == (f"DQFValidator.validate: template '{t.fnt_id}', "
                                      "step: row key clash")
    # nothing written: not even the group's start row
    assert run_ids(metacon, t) == []
    assert_nothing_stored(spark, metacon, t)
