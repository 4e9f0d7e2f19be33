"""Seeding a template's configuration is one transaction under a lock on the template
id: two seedings at once leave one configuration, never both."""

import threading

import pytest

from session_support import query_rows
from standins import metaseed

SECTIONS = dict(
    file_settings={"File_Type": "csv", "delimiter": ","},
    column_rules=[{"Expected_Columnname": "a", "operation": "column"},
                  {"Expected_Columnname": "b", "operation": "column"}],
)


def counts(con, fnt):
    return [int(query_rows(con, f"select count(*) from dbo.{table} where fnt_id = ?", fnt)[0][0])
            for table in ("t_mst_fnt_file_settings", "t_mst_fnt_column_rules")]


@pytest.fixture
def second_con(dbconnection):
    con = dbconnection.fn_get_connection()
    yield con
    con.close()


def seed_while_another_seeding_is_open(first, second, seed):
    """`first` seeds inside a transaction that stays open while `seed(second)` runs
    in a thread; `first` commits only afterwards (or after the thread waited a while)."""
    first.setAutoCommit(False)
    try:
        seed(first)
        done = threading.Thread(target=seed, args=(second,))
        done.start()
        done.join(timeout=3)  # a seeding that waits for the first one is still running
        first.commit()
        done.join()
    finally:
        first.rollback()
        first.setAutoCommit(True)


def test_two_seedings_at_once_leave_one_configuration(metacon, second_con, unique):
    fnt = f"seed-{unique}"
    seed_while_another_seeding_is_open(
        second_con, metacon, lambda con: metaseed.put_template(con, fnt, **SECTIONS))
    assert counts(metacon, fnt) == [1, 2]
    metaseed.remove_template(metacon, fnt)


def test_two_layer_seedings_at_once_leave_one_layer_with_one_path_row(metacon, second_con, unique):
    layer = f"layer-{unique}"
    seed_while_another_seeding_is_open(
        second_con, metacon, lambda con: metaseed.put_layer_paths(con, layer, success="s"))
    rows = query_rows(metacon, "select p.success_file_path from dbo.t_mst_dl_layer l"
                      " join dbo.t_mst_file_path p on p.fk_dl_layer_id = l.pk_dl_layer_id"
                      " where l.dl_layer_name = ?", layer)
    assert rows == [("s",)]


def test_a_failed_seeding_keeps_the_earlier_configuration(metacon, unique):
    fnt = f"seed-{unique}"
    metaseed.put_template(metacon, fnt, **SECTIONS)
    with pytest.raises(KeyError, match="no column 'Nope'"):
        metaseed.put_template(metacon, fnt, file_settings={"File_Type": "json"},
                              column_rules=[{"Nope": 1}])
    assert counts(metacon, fnt) == [1, 2]
    assert metacon.getAutoCommit()
    metaseed.remove_template(metacon, fnt)
