"""Number texts into whole-number columns: a column that the intake read as text (one
value of it was no number) loads its numbers as the same column read as numbers
would, on every load path of both loaders; and a value refused for being long is
named by its start and its length, never quoted whole."""

import datetime
import re
from decimal import Decimal

import pytest

from delta_support import create_table, good_rows, load_with, loader_table, version
from session_support import kept_settings

# Every whole-number type, and a decimal of scale 0 beside them.
WHOLE = [("t", "tinyint"), ("s", "smallint"), ("i", "int"), ("b", "bigint"),
         ("d0", "decimal(10,0)")]
HISTORY = "start_date timestamp, end_date timestamp, current_status int"
EARLY = datetime.datetime(2020, 1, 1)

# Spellings of a number, and the number each loads as in every column.
SPELLINGS = [
    ("5.0", 5), ("5.00", 5), ("+5.0", 5), ("5.", 5), ("5e0", 5), (" 5.0 ", 5), ("0.5E1", 5),
    ("50e-1", 5), ("\t\n6.000\r", 6), ("7", 7), ("-5.0", -5), ("127.000", 127),
    ("-1.28e2", -128), ("\u0665.\u0660", 5), ("0." + "0" * 60 + "e61", 0),
]
# How the key column spells its numbers, by turns.
KEY_SPELLINGS = ["{}.0", "{}.", "+{}", "{}e0", " {}.00 "]

LOAD_PATHS = [("lakesink", "append", None), ("lakesink", "full", None),
              ("lakesink", "merge", "0"), ("lakesink", "merge", "1"),
              ("lakesink2", "append", None), ("lakesink2", "full", None),
              ("lakesink2", "merge", None)]


def whole_table(spark, module, unique, load_type, scd=None):
    config, name = loader_table(spark, module, unique, load_type=load_type, keys="item",
                                scd_enabled=scd, scd_columns="i" if scd else None)
    columns = "item bigint, " + ", ".join(f"{c} {t}" for c, t in WHOLE)
    if (module, load_type) == ("lakesink", "merge"):
        columns += ", " + HISTORY
    return config, name, columns


@pytest.mark.parametrize("module, load_type, scd", LOAD_PATHS)
def test_number_texts_load_as_the_numbers_they_spell(spark, silver_schema, unique, target,
                                                     module, load_type, scd):
    config, name, columns = whole_table(spark, module, unique, load_type, scd)
    history = (module, load_type) == ("lakesink", "merge")
    # A key already in the table, whose values the batch changes (a MERGE updates it, a
    # type-2 MERGE closes it and adds a new version).
    existing = (1, 4, 4, 4, 4, Decimal(4)) + ((EARLY, None, 1) if history else ())
    create_table(spark, name, columns, target, rows=[existing])
    names = ["item"] + [c for c, _ in WHOLE]
    schema = ", ".join(f"{c} string" for c in names)

    for round_, ansi in enumerate(("true", "false")):
        with kept_settings(spark, ["spark.sql.ansi.enabled"]):
            spark.conf.set("spark.sql.ansi.enabled", ansi)
            first = 1 if round_ == 0 else 100
            data, expected = [], {}
            for n, (text, number) in enumerate(SPELLINGS):
                item = first + n
                data.append((KEY_SPELLINGS[n % len(KEY_SPELLINGS)].format(item),)
                            + (text,) * len(WHOLE))
                expected[item] = (item, number, number, number, number, Decimal(number))
            load_with(spark, module, config, target, good_rows(spark, data, schema))

            current = spark.table(name)
            if history:
                current = current.where("current_status = 1")
            got = [tuple(r) for r in current.select(*names).collect()]
            for item, row in expected.items():
                assert row in got, (item, SPELLINGS[item - first][0])
            if load_type == "full":
                assert sorted(got) == sorted(expected.values())

    got = [tuple(r) for r in spark.table(name).where("item = 1").select(*names).collect()]
    if load_type == "append":
        assert sorted(got) == sorted([existing[:6], (1, 5, 5, 5, 5, Decimal(5))])
    elif load_type == "merge" and scd != "1":
        # the key spelled "1.0" met the table's 1, which took the batch's values
        assert got == [(1, 5, 5, 5, 5, Decimal(5))]
    if scd == "1":
        # ... and a type-2 MERGE closed its old version
        closed = spark.table(name).where("item = 1 and current_status = 0").collect()
        assert [r["i"] for r in closed] == [4] and closed[0]["end_date"] is not None
        assert len(got) == 2


# A value refused in a column of each type, as a text and as the number that the column
# read as numbers would hold: column, text, the number's type and value, the number as
# the error shows it, and what the value would be stored as (None: it does not convert).
REFUSED = [
    ("t", "127.5", "double", 127.5, "127.5", "127"),
    ("t", "-128.5", "double", -128.5, "-128.5", "-128"),
    ("t", "128.0", "double", 128.0, "128.0", None),
    ("s", "32767.9", "double", 32767.9, "32767.9", "32767"),
    ("s", "-32768.25", "double", -32768.25, "-32768.25", "-32768"),
    ("s", "3.2768e4", "double", 32768.0, "32768.0", None),
    ("i", "5.5", "double", 5.5, "5.5", "5"),
    ("i", "-5.5", "double", -5.5, "-5.5", "-5"),
    ("i", "5.000001", "double", 5.000001, "5.000001", "5"),
    ("i", "5e-1", "double", 0.5, "0.5", "0"),
    ("i", "2147483648.0", "bigint", 2147483648, "2147483648", None),
    ("i", "1e10", "double", 1e10, "1.0E10", None),
    ("b", "9223372036854775807.5", "decimal(20,1)", Decimal("9223372036854775807.5"),
     "9223372036854775807.5", "9223372036854775807"),
    ("b", "9223372036854775808.0", "decimal(20,1)", Decimal("9223372036854775808.0"),
     "9223372036854775808.0", None),
    ("d0", "5.5", "double", 5.5, "5.5", "6"),
    ("d0", "1.2345678901e10", "bigint", 12345678901, "12345678901", None),
]


def refusal(name, column, shown, stored):
    table_type = dict(WHOLE)[column]
    if stored is None:
        return (f"table {name}: the value {shown!r} of column {column!r} does not convert to "
                f"the type {table_type} of the table's column {column!r}; nothing was written")
    return (f"table {name}: the value {shown!r} of column {column!r} would be stored as "
            f"{stored!r} in the table's column {column!r} of type {table_type}, which changes "
            f"it; nothing was written")


@pytest.mark.parametrize("module, load_type", [("lakesink", "append"), ("lakesink", "merge"),
                                               ("lakesink2", "full")])
def test_texts_are_refused_as_their_numbers_are(spark, silver_schema, unique, target, module,
                                                load_type):
    config, name, columns = whole_table(spark, module, unique, load_type)
    create_table(spark, name, columns, target, rows=[
        (1, 1, 1, 1, 1, Decimal(1)) + ((EARLY, None, 1) if "start_date" in columns else ())])
    before = version(spark, name)
    ones = {"t": 1, "s": 1, "i": 1, "b": 1, "d0": Decimal(1)}
    for column, text, kind, number, shown, stored in REFUSED:
        # the column read as text (the rest of the row too), and read as numbers
        as_text = good_rows(spark, [(2,) + tuple(text if c == column else "1" for c, _ in WHOLE)],
                            "item bigint, " + ", ".join(f"{c} string" for c, _ in WHOLE))
        as_number = good_rows(spark, [(2,) + tuple(number if c == column else ones[c]
                                                   for c, _ in WHOLE)],
                              "item bigint, " + ", ".join(f"{c} {kind if c == column else t}"
                                                          for c, t in WHOLE))
        for rows, value in ((as_text, text), (as_number, shown)):
            with pytest.raises(ValueError) as refused:
                load_with(spark, module, config, target, rows)
            assert str(refused.value) == refusal(name, column, value, stored)
    assert version(spark, name) == before


NESTED = [("item", "bigint"), ("ints", "array<int>"), ("amounts", "map<string,bigint>"),
          ("pair", "struct<a:smallint,b:string>"),
          ("deep", "array<struct<v:array<tinyint>>>")]
NESTED_TEXT = ("item bigint, ints array<string>, amounts map<string,string>, "
               "pair struct<a:string,b:string>, deep array<struct<v:array<string>>>")
NESTED_ROW = {"ints": ["1"], "amounts": {"1": "1"}, "pair": ("1", "x"), "deep": [(["1"],)]}
# Parts that refuse: column, value, the value as the error shows it, what it would be
# stored as (None: it does not convert).
NESTED_REFUSED = [
    ("ints", ["5.0", "5.5"], "[5.0, 5.5]", "[5, 5]"),
    ("amounts", {"a": "2e40"}, "{a -> 2e40}", None),
    ("amounts", {"a": "1", "b": "-7.25"}, "{a -> 1, b -> -7.25}", "{a -> 1, b -> -7}"),
    ("pair", ("70000.0", "x"), "{70000.0, x}", None),
    ("deep", [(["1e0", "-0.5"],)], "[{[1e0, -0.5]}]", "[{[1, 0]}]"),
]


@pytest.mark.parametrize("module, load_type", [("lakesink", "append"), ("lakesink2", "merge")])
def test_number_texts_in_arrays_maps_and_structures(spark, silver_schema, unique, target,
                                                    module, load_type):
    config, name = loader_table(spark, module, unique, load_type=load_type, keys="item")
    create_table(spark, name, ", ".join(f"{c} {t}" for c, t in NESTED), target)
    types = dict(NESTED)
    for column, value, shown, stored in NESTED_REFUSED:
        row = {**NESTED_ROW, column: value}
        rows = good_rows(spark, [(1, row["ints"], row["amounts"], row["pair"], row["deep"])],
                         NESTED_TEXT)
        if stored is None:
            message = (f"table {name}: the value {shown!r} of column {column!r} does not "
                       f"convert to the type {types[column]} of the table's column {column!r}")
        else:
            message = (f"table {name}: the value {shown!r} of column {column!r} would be stored "
                       f"as {stored!r} in the table's column {column!r} of type {types[column]}")
        with pytest.raises(ValueError, match=re.escape(message)):
            load_with(spark, module, config, target, rows)

    rows = good_rows(spark, [(2, ["5.0", None, " +6e0 "], {"1.0": "2.00", "3": None},
                              ("3.", "y"), [(["1.", None],), None])], NESTED_TEXT)
    load_with(spark, module, config, target, rows)
    got = spark.table(name).collect()
    assert [r.asDict(recursive=True) for r in got] == [
        {"item": 2, "ints": [5, None, 6], "amounts": {"1.0": 2, "3": None},
         "pair": {"a": 3, "b": "y"},
         "deep": [{"v": [1, None]}, None]}]


def named(start, length):
    """A long text as errors name it: its start as repr shows it, "…" before the
    closing quote, and its length."""
    shown = repr(start)
    return f"{shown[:-1]}\u2026{shown[-1]} ({length:,} characters)"


MILLION = 1_000_000


@pytest.mark.parametrize("module, load_type", [("lakesink", "append"), ("lakesink", "merge"),
                                               ("lakesink2", "full")])
def test_long_values_are_named_by_start_and_length(spark, silver_schema, unique, target, module,
                                                   load_type):
    config, name = loader_table(spark, module, unique, load_type=load_type, keys="item")
    columns = "item bigint, d10 decimal(10,2), i int, code string"
    if (module, load_type) == ("lakesink", "merge"):
        columns += ", " + HISTORY
    create_table(spark, name, columns, target)
    before = version(spark, name)
    does_not = "does not convert to the type {} of the table's column {!r}; nothing was written"
    changes = ("would be stored as {} in the table's column {!r} of type {}, which changes it; "
               "nothing was written")
    cases = [
        # column, value, the value as shown, the end of the message
        ("d10", " " * MILLION + "x", named(" " * 40, MILLION + 1),
         does_not.format("decimal(10,2)", "d10")),
        ("d10", "\t" * MILLION + "1.234" + " " * MILLION, named("\t" * 40, 2 * MILLION + 5),
         changes.format("'1.23'", "d10", "decimal(10,2)")),
        ("i", "0" * 100 + "5.5", named("0" * 40, 103), changes.format("'5'", "i", "int")),
        # a line break: short, but not one line
        ("i", "1\n2", "'1\\n2' (3 characters)", does_not.format("int", "i")),
        # 80 characters are still one line; 81 are not
        ("i", "9" * 80, repr("9" * 80), does_not.format("int", "i")),
        ("i", "9" * 81, named("9" * 40, 81), does_not.format("int", "i")),
    ]
    for column, value, shown, end in cases:
        values = {"d10": "1", "i": "1", column: value}
        rows = good_rows(spark, [(1, values["d10"], values["i"], "c")],
                         "item bigint, d10 string, i string, code string")
        with pytest.raises(ValueError) as refused:
            load_with(spark, module, config, target, rows)
        message = str(refused.value)
        assert message == f"table {name}: the value {shown} of column {column!r} {end}"
    assert version(spark, name) == before


@pytest.mark.parametrize("module", ["lakesink", "lakesink2"])
def test_long_repeated_keys_are_named_by_start_and_length(spark, silver_schema, unique, target,
                                                          module):
    config, name = loader_table(spark, module, unique, load_type="merge", keys="code")
    columns = "code string, n int" + (", " + HISTORY if module == "lakesink" else "")
    create_table(spark, name, columns, target)
    key = "k" * 100
    rows = good_rows(spark, [(key, 1), (key, 2), ("short", 1), ("short", 2)], "code string, n int")
    with pytest.raises(ValueError) as refused:
        load_with(spark, module, config, target, rows)
    assert str(refused.value).endswith(
        f"repeat among the rows to load: {named('k' * 40, 100)}, 'short'; nothing was written")


@pytest.mark.parametrize("module", ["lakesink", "lakesink2"])
def test_keys_that_spell_one_number_repeat(spark, silver_schema, unique, target, module):
    config, name = loader_table(spark, module, unique, load_type="merge", keys="item")
    columns = "item int, n int" + (", " + HISTORY if module == "lakesink" else "")
    create_table(spark, name, columns, target)
    rows = good_rows(spark, [("5", "1"), ("5.0", "2")], "item string, n string")
    with pytest.raises(ValueError, match=r"repeat among the rows to load: 5; nothing was written"):
        load_with(spark, module, config, target, rows)
    assert spark.table(name).count() == 0
