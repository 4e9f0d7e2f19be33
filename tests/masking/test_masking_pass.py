"""The masking pass: Data_masking.data_mask and its three mask functions."""

import datetime
import traceback
from collections import Counter

import pytest
from cryptography.fernet import Fernet
from pyspark.errors import AnalysisException

from velmora.veil import Data_masking

from .masking_support import assert_no_key, config, plans, rule

NON_ASCII = "ÄÖÜßéèêëîïô"  # 11 characters, 22 bytes in UTF-8

TOKEN_CASES = [
    ("", "xxxxxx"),
    ("a", "axxxxxx"),
    ("ab", "abxxxxxx"),
    ("abc", "abxxxxxx"),
    ("abcdefgh", "abxxxxxx"),
    ("abcdefghi", "abxxxxxxi"),
    ("abcdefghij", "abxxxxxxij"),
    (NON_ASCII, "ÄÖxxxxxxîïô"),
    ("a😀bcdefghij", "a😀xxxxxxhij"),
    (None, None),
]


def masked_rows(spark, fnt, rows, ddl, rules, secrets=None):
    df = spark.createDataFrame(rows, ddl)
    masker = Data_masking(df, config(fnt, rules), spark)
    return masker, masker.data_mask()


def test_token_mask_keeps_two_and_the_ninth_character_on(spark, fnt, secrets):
    rows = [(i, v) for i, (v, _) in enumerate(TOKEN_CASES)]
    _, out = masked_rows(spark, fnt, rows, "id long, v string", [rule("v", "Token")])
    got = {r.id: r.v for r in out.collect()}
    for i, (value, expected) in enumerate(TOKEN_CASES):
        assert got[i] == expected, value
        assert Data_masking.mask_token_func(value) == expected
    assert len(got[7]) == 11 and got[7].endswith("îïô")


def test_shuffle_mask_keeps_the_characters(spark, fnt, secrets):
    values = ["", "a", "abc", "a😀béç\nz", "x" * 40 + "yz", None]
    _, out = masked_rows(spark, fnt, list(enumerate(values)), "id long, v string",
                         [rule("v", "Shuffling")])
    got = {r.id: r.v for r in out.collect()}
    for i, value in enumerate(values):
        if value is None:
            assert got[i] is None and Data_masking.mask_scrumbling(None) is None
            continue
        assert Counter(got[i]) == Counter(value)
        assert Counter(Data_masking.mask_scrumbling(value)) == Counter(value)
    assert got[0] == "" and got[1] == "a"
    assert got[2] in {"abc", "acb", "bac", "bca", "cab", "cba"}
    # Over many rows the order really is random.
    many = spark.range(200).selectExpr("id", "'abcdefghij' AS v")
    out = Data_masking(many, config(fnt, [rule("v", "Shuffling")]), spark).data_mask()
    assert len({r.v for r in out.collect()}) > 100


def test_encryption_mask_gives_real_fernet_tokens(spark, fnt, secrets):
    key = secrets.new_key(fnt)
    values = ["", "sixteen chars ok", "héllo wörld 😀", "same", "same", None]
    assert len(values[1]) == 16
    _, out = masked_rows(spark, fnt, list(enumerate(values)), "id long, v string",
                         [rule("v", "Encryption")])
    got = {r.id: r.v for r in out.collect()}
    fernet = Fernet(key.encode())
    for i, value in enumerate(values):
        if value is None:
            assert got[i] is None
            continue
        assert fernet.decrypt(got[i].encode("ascii")).decode("utf-8") == value
    assert len(got[0]) == 100 and len(got[1]) == 120
    assert got[3] != got[4]
    # The function itself, and the reverse direction: tokens cryptography makes.
    token = Data_masking.mask_encrypt_func("", key)
    assert len(token) == 100 and fernet.decrypt(token.encode()) == b""
    assert Data_masking.mask_encrypt_func("v", key) != Data_masking.mask_encrypt_func("v", key)
    assert Data_masking.mask_encrypt_func(None, key) is None


@pytest.mark.parametrize("mask", ["token", "TOKEN", "Tokens", "encryption", "ENCRYPTION", "shuffling", "***"])
def test_any_other_mask_value_is_a_fixed_text(spark, fnt, secrets, mask):
    _, out = masked_rows(spark, fnt, [(1, "abc", 10), (2, None, None)], "id long, v string, n int",
                         [rule("v", mask), rule("n", mask)])
    assert [(r.v, r.n) for r in out.orderBy("id").collect()] == [(mask, mask)] * 2
    assert dict(out.dtypes)["n"] == "string"


def test_a_rule_without_mask_value_nulls_the_column(spark, fnt, secrets):
    _, out = masked_rows(spark, fnt, [(1, 5)], "id long, n int", [rule("n", None)])
    assert out.dtypes == [("id", "bigint"), ("n", "string")]
    assert out.collect()[0].n is None


def test_values_that_are_not_text_are_masked_as_their_text(spark, fnt, secrets):
    key = secrets.new_key(fnt)
    rows = [(1, 1234567890, datetime.date(2024, 5, 17), True, 3.5),
            (2, None, None, None, None)]
    _, out = masked_rows(spark, fnt, rows, "id long, n long, d date, b boolean, x double",
                         [rule("n", "Token"), rule("d", "Encryption"), rule("b", "Shuffling"),
                          rule("x", "Token")])
    first, second = out.orderBy("id").collect()
    assert first.n == "12xxxxxx90" and first.x == "3.xxxxxx"
    assert Fernet(key.encode()).decrypt(first.d.encode()) == b"2024-05-17"
    assert sorted(first.b) == sorted("true")
    assert (second.n, second.d, second.b, second.x) == (None, None, None, None)
    assert all(t == "string" for c, t in out.dtypes if c != "id")


def test_columns_keep_their_order_and_masked_ones_follow_in_rule_order(spark, fnt, secrets, capsys):
    df = spark.createDataFrame([("a1234567Z", "b1", "c1234567Z", 1)], "a string, b string, c string, id long")
    rules = [rule("C", "Token"), rule("b", "x", maskable="0"), rule("a", "Shuffling"),
             rule("a", "Token"), rule("b", "y", maskable=None)]
    out = Data_masking(df, config(fnt, rules), spark).data_mask()
    # The rule's spelling names the column; a column of two rules is masked once, by the
    # later rule, at the place of the first.
    assert out.columns == ["b", "id", "C", "a"]
    row = out.collect()[0]
    assert (row.b, row.id, row.C, row.a) == ("b1", 1, "c1xxxxxxZ", "a1xxxxxxZ")
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == "['C', 'a', 'a']"
    assert printed[1].startswith("+---+---+")
    assert "c1xxxxxxZ" in "\n".join(printed[1:])


def test_masking_never_adds_or_drops_rows(spark, fnt, secrets):
    # Repeated and null row keys are outside the contract of the row key, and still
    # every row comes back once: the masks are one projection, never a join.
    secrets.new_key(fnt)
    rows = [(1, "a"), (1, "b"), (None, "c"), (None, "d"), (2, None)]
    _, out = masked_rows(spark, fnt, rows, "id long, v string",
                         [rule("v", "Token"), rule("id", "Encryption")])
    assert out.count() == len(rows)
    assert sorted(r.v or "" for r in out.collect()) == ["", "axxxxxx", "bxxxxxx", "cxxxxxx", "dxxxxxx"]
    assert "Join" not in plans(out)
    # Without an id column at all.
    df = spark.createDataFrame([("abc",)], "v string")
    assert Data_masking(df, config(fnt, [rule("v", "Token")]), spark).data_mask().collect()[0].v == "abxxxxxx"


@pytest.mark.parametrize("schema", [[], [rule("v", "Token", maskable="0"), rule("v", "Token", maskable=None),
                                        rule("v", "Token", maskable="yes")]])
def test_without_maskable_rule_the_rows_come_back_unchanged(spark, fnt, secrets, capsys, schema):
    df = spark.createDataFrame([(1, "abcdefghijk")], "id long, v string")
    out = Data_masking(df, config(fnt, schema), spark).data_mask()
    assert out.columns == ["id", "v"] and out.collect()[0].v == "abcdefghijk"
    assert capsys.readouterr().out.splitlines()[0] == "[]"


def test_maskable_flag_as_text_number_or_boolean(spark, fnt, secrets):
    df = spark.createDataFrame([("abcdefghij", "abcdefghij", "abcdefghij")], "a string, b string, c string")
    rules = [rule("a", "Token", maskable=" 1 "), rule("b", "Token", maskable=1),
             rule("c", "Token", maskable="2")]
    row = Data_masking(df, config(fnt, rules), spark).data_mask().collect()[0]
    assert (row.a, row.b, row.c) == ("abxxxxxxij", "abxxxxxxij", "abcdefghij")


def test_constructor_attributes_and_udfs(spark, fnt, secrets):
    key = secrets.new_key(fnt)
    df = spark.createDataFrame([(1, "abcdefghij")], "id long, v string")
    cfg = config(fnt, [rule("v", "Token")])
    masker = Data_masking(df, cfg, spark)
    assert list(vars(masker)) == ["gooddf", "config", "schema", "spark", "sc", "FNT_ID", "schema_df",
                                  "dbutils", "mask_func1", "mask_encrypt", "mask_scrumble"]
    assert masker.gooddf is df and masker.config is cfg and masker.schema is cfg["schema"]
    assert masker.sc is spark.sparkContext and masker.FNT_ID == fnt
    assert masker.schema_df.count() == 1
    assert type(masker.dbutils).__name__ == type(masker.get_dbutils()).__name__ == "DBUtils"
    # The three UDFs run on Spark's workers.
    row = df.select(masker.mask_func1("v").alias("t"), masker.mask_scrumble("v").alias("s"),
                    masker.mask_encrypt(key)("v").alias("e")).collect()[0]
    assert row.t == "abxxxxxxij" and sorted(row.s) == sorted("abcdefghij")
    assert Fernet(key.encode()).decrypt(row.e.encode()) == b"abcdefghij"
    assert key not in repr(masker.mask_encrypt(key)) and key not in repr(vars(masker))


@pytest.mark.parametrize("missing", ["schema", "file_read_configs", "FNT_Id"])
def test_configuration_without_its_sections_fails(spark, fnt, secrets, missing):
    cfg = config(fnt, [])
    if missing == "FNT_Id":
        del cfg["file_read_configs"]["FNT_Id"]
    else:
        del cfg[missing]
    with pytest.raises(KeyError, match=missing):
        Data_masking(spark.range(1), cfg, spark)


def test_rule_for_a_missing_column_names_rule_and_column(spark, fnt, secrets, capsys):
    df = spark.createDataFrame([(1, "abc")], "id long, v string")
    with pytest.raises(AnalysisException) as failure:
        Data_masking(df, config(fnt, [rule("v", "Token"), rule("ghost", "Shuffling")]), spark).data_mask()
    assert "ghost" in str(failure.value)
    assert ("the masking rule 'Shuffling' names the column 'ghost', which the rows lack "
            "(their columns: id, v)") in failure.value.__notes__
    # Nothing was shown: no half-masked rows.
    assert "+---" not in capsys.readouterr().out


def test_missing_key_secret_names_the_secret(spark, fnt, secrets, capsys):
    df = spark.createDataFrame([(1, "abc")], "id long, v string")
    secrets.new_key("other" + fnt)
    with pytest.raises(Exception) as failure:
        Data_masking(df, config(fnt, [rule("v", "Token"), rule("v2", "Encryption")]), spark).data_mask()
    text = "".join(traceback.format_exception(failure.value))
    assert "fernet-key-" + fnt in text
    assert_no_key(secrets.values()["fernet-key-other" + fnt], text, capsys.readouterr())
    assert "+---" not in capsys.readouterr().out


@pytest.mark.parametrize("bad", ["not a key", "c2hvcnQ=", Fernet.generate_key().decode()[:-2]])
def test_key_that_is_no_fernet_key_names_the_secret_not_the_value(spark, fnt, secrets, capsys, bad):
    secrets.put("fernet-key-" + fnt, bad)
    df = spark.createDataFrame([(1, "abc")], "id long, v string")
    with pytest.raises(ValueError) as failure:
        Data_masking(df, config(fnt, [rule("v", "Encryption")]), spark).data_mask()
    assert str(failure.value) == (f"the secret 'fernet-key-{fnt}' of scope 'zuq-prd-scope' is not a "
                                  "Fernet key (the URL-safe Base64 text of 32 bytes)")
    # Neither the text, its chain, nor a frame of its traceback holds the value.
    assert failure.value.__cause__ is None and failure.value.__context__ is None
    text = "".join(traceback.format_exception(failure.value))
    frames = traceback.TracebackException.from_exception(failure.value, capture_locals=True).stack
    assert_no_key(bad, text, [f.locals for f in frames[1:]], capsys.readouterr())
    with pytest.raises(ValueError, match="^MASTER_KEY is not a Fernet key"):
        Data_masking.mask_encrypt_func("v", bad)


def test_template_id_that_is_not_text_fails_naming_it(spark, secrets):
    secrets.new_key("32")
    df = spark.createDataFrame([(1, "abc")], "id long, v string")
    with pytest.raises(TypeError, match="template id"):
        Data_masking(df, config(32, [rule("v", "Encryption")]), spark).data_mask()


def test_mask_functions_take_text_only(secrets):
    for call in (lambda: Data_masking.mask_token_func(5), lambda: Data_masking.mask_scrumbling(5.0),
                 lambda: Data_masking.mask_encrypt_func(b"x", Fernet.generate_key().decode())):
        with pytest.raises(TypeError, match="masks text"):
            call()


def test_the_key_shows_nowhere(spark, fnt, secrets, capfd):
    key = secrets.new_key(fnt)
    df = spark.createDataFrame([(1, "abc", "def")], "id long, v string, w string")
    masker = Data_masking(df, config(fnt, [rule("v", "Encryption"), rule("w", "Encryption")]), spark)
    out = masker.data_mask()
    for mode in ("simple", "extended", "codegen", "cost", "formatted"):
        out.explain(mode)
    out.write.format("noop").mode("overwrite").save()
    assert "mask_encrypt_func" in plans(out)
    assert_no_key(key, plans(out), capfd.readouterr(), repr(out), out.schema.json())
    # Bound in the function: no literal of the plan holds it.
    assert "Literal" not in out._jdf.queryExecution().analyzed().toJSON()


def test_column_names_are_whole_identifiers(spark, fnt, secrets):
    # A dot or backquote in a rule's column name never reaches into a struct or
    # another column.
    df = spark.createDataFrame([(1, "abcdefghij", "k", (7,))],
                               "id long, `we``ird.x` string, `s.t` string, s struct<t:int>")
    out = Data_masking(df, config(fnt, [rule("we`ird.x", "Token"), rule("s.t", "Fixed")]), spark).data_mask()
    assert out.columns == ["id", "s", "we`ird.x", "s.t"]
    assert tuple(out.collect()[0]) == (1, (7,), "abxxxxxxij", "Fixed")
