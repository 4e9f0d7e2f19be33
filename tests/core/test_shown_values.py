"""A value in a caller's error is shown as Python shows it while it fits on a line, and
is named by its start and its length once it does not (a long text, a line break):
never quoted whole."""

import pytest

PROBLEM = "cannot go into the JDBC URL: it must hold no ';', '=' or blank"


@pytest.mark.parametrize("database, shown", [
    ("db;x", "'db;x'"),
    # 80 characters still fit on a line; 81 do not
    ("db;" + "x" * 77, repr("db;" + "x" * 77)),
    ("db;" + "x" * 78, "'db;" + "x" * 37 + "\u2026' (81 characters)"),
    ("db;" + "x" * 1_048_574, "'db;" + "x" * 37 + "\u2026' (1,048,577 characters)"),
    # a line break: short, yet not one line; shown whole, escaped, with its length
    ("db\n;x", "'db\\n;x' (5 characters)"),
    ("a\u2028;" + "'" * 60, "\"a\\u2028;" + "'" * 37 + "\u2026\" (63 characters)"),
])
def test_a_long_value_in_a_callers_error_is_named_by_start_and_length(spark, scope_secrets,
                                                                      database, shown):
    from velmora.sqllink import DBconnection

    with pytest.raises(ValueError) as refused:
        DBconnection(database=database, server=scope_secrets["QVA-SQLDB-ServerName"],
                     spark1=spark).fn_get_connection()
    assert str(refused.value) == f"database {PROBLEM}, got {shown}"
