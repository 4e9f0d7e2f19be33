"""Data_unmasking: the clear text of encrypted columns for notebooks, after the masking
pass encrypted them and the rows were loaded."""

import time
import traceback

import pytest
from cryptography.fernet import Fernet, InvalidToken
from pyspark.errors import AnalysisException, PythonException

from velmora.unveil import Data_unmasking
from velmora.veil import Data_masking

from .masking_support import assert_no_key, config, plans, rule, silver_table, store

ROWS = [(1, "alice@example.com", "4111-1111-1111-1111", "Zoë 😀"),
        (2, "", None, "b"),
        (3, None, "x" * 40, None)]
DDL = "id long, mail string, card string, name string"


def masked_and_stored(spark, cfg):
    df = spark.createDataFrame(ROWS, DDL)
    masked = Data_masking(df, cfg, spark).data_mask()
    store(spark, masked, cfg)
    return masked


def test_round_trip_encrypt_load_unmask(spark, fnt, secrets, capsys):
    key = secrets.new_key(fnt)
    cfg = config(fnt, [rule("mail", "Encryption"), rule("name", "Token")])
    masked_and_stored(spark, cfg)
    capsys.readouterr()

    unmasker = Data_unmasking(cfg, spark)
    assert capsys.readouterr().out == f"mask\nt_{fnt}\n"
    out = unmasker.data_mask()
    assert capsys.readouterr().out == "['mail', 'name']\n"

    # Every column of the table, the tokens among them, then the clear text.
    assert out.columns == ["id", "card", "mail", "name", "mail"]
    rows = sorted(out.collect(), key=lambda r: r[0])
    assert [(r[0], r[4]) for r in rows] == [(1, "alice@example.com"), (2, ""), (3, None)]
    fernet = Fernet(key.encode())
    assert fernet.decrypt(rows[0][2].encode()) == b"alice@example.com"
    assert rows[2][2] is None
    view = spark.sql("SELECT * FROM decryptedtable").collect()
    assert sorted((r[0], r[4]) for r in view) == [(1, "alice@example.com"), (2, ""), (3, None)]
    # The session's SQL function decrypts any token of the template's key.
    token = fernet.encrypt("ünïcode".encode()).decode()
    tokens = spark.createDataFrame([(token,)], "t string")
    assert tokens.selectExpr("decrypt(t) AS v").collect()[0].v == "ünïcode"
    assert_no_key(key, plans(out), capsys.readouterr())


def test_every_encrypted_column_comes_back_in_clear_text(spark, fnt, secrets):
    secrets.new_key(fnt)
    cfg = config(fnt, [rule("card", "Encryption"), rule("mail", "Encryption"), rule("name", "encryption")])
    masked_and_stored(spark, cfg)
    out = Data_unmasking(cfg, spark).data_mask()
    assert out.columns == ["id", "card", "mail", "name", "card", "mail"]
    got = sorted((r[0], r[4], r[5], r[3]) for r in out.collect())
    # "encryption" in other case is a fixed text and stays as stored.
    assert got == [(1, "4111-1111-1111-1111", "alice@example.com", "encryption"),
                   (2, None, "", "encryption"), (3, "x" * 40, None, "encryption")]


def test_without_encryption_rule_the_table_comes_back_and_no_key_is_read(spark, fnt, secrets):
    cfg = config(fnt, [rule("mail", "ENCRYPTION"), rule("name", "Token")])
    masked_and_stored(spark, cfg)
    out = Data_unmasking(cfg, spark).data_mask()
    assert out.columns == ["id", "card", "mail", "name"]
    assert sorted(r.mail for r in out.collect()) == ["ENCRYPTION"] * 3
    assert spark.table("decryptedtable").count() == 3


def test_old_and_repeated_tokens_decrypt(spark, fnt, secrets):
    key = secrets.new_key(fnt)
    fernet = Fernet(key.encode())
    old = fernet.encrypt_at_time("from long ago".encode(), int(time.time()) - 10 * 365 * 86400).decode()
    twice = [fernet.encrypt(b"same").decode() for _ in range(2)]
    assert twice[0] != twice[1]
    cfg = config(fnt, [rule("v", "Encryption")])
    store(spark, spark.createDataFrame([(1, old), (2, twice[0]), (3, twice[1])], "id long, v string"), cfg)
    out = Data_unmasking(cfg, spark).data_mask()
    assert sorted((r[0], r[2]) for r in out.collect()) == [(1, "from long ago"), (2, "same"), (3, "same")]
    # The static function, too.
    assert Data_unmasking.decrypt_val(old, key) == "from long ago"
    assert Data_unmasking.decrypt_val(Data_masking.mask_encrypt_func("", key), key) == ""
    assert Data_unmasking.decrypt_val(None, key) is None


def test_token_of_another_key_fails_the_action_naming_the_secret(spark, fnt, secrets):
    key = secrets.new_key(fnt)
    other = Fernet(Fernet.generate_key())
    cfg = config(fnt, [rule("v", "Encryption")])
    good = Fernet(key.encode()).encrypt(b"fine").decode()
    store(spark, spark.createDataFrame([(1, good), (2, other.encrypt(b"x").decode())], "id long, v string"), cfg)
    out = Data_unmasking(cfg, spark).data_mask()  # lazy: nothing decrypted yet
    with pytest.raises(PythonException) as failure:
        out.collect()
    text = str(failure.value)
    assert "InvalidToken" in text
    assert f"a value does not decrypt under the key of secret 'fernet-key-{fnt}'" in text
    assert_no_key(key, text)
    with pytest.raises(InvalidToken):
        Data_unmasking.decrypt_val(good[:-4] + "AAAA", key)


def test_failed_decryption_leaves_the_library_frames_without_locals():
    key = Fernet.generate_key().decode()
    token = Fernet(key.encode()).encrypt(b"x").decode()
    with pytest.raises(InvalidToken) as failure:
        Data_unmasking.decrypt_val(token[:-4] + "AAAA", key)
    # The first frame is this test's own; the cipher's frames follow, cleared.
    library = list(traceback.walk_tb(failure.value.__traceback__))[1:]
    assert library and all(not frame.f_locals for frame, _ in library)


def test_missing_key_secret_names_it_and_keeps_the_view(spark, fnt, secrets, unique):
    secrets.new_key(fnt)
    cfg = config(fnt, [rule("mail", "Encryption")])
    masked_and_stored(spark, cfg)
    Data_unmasking(cfg, spark).data_mask()
    before = spark.table("decryptedtable").columns

    other = "n" + unique
    cfg2 = config(other, [rule("v", "Encryption")])
    store(spark, spark.createDataFrame([(1, "t")], "id long, v string"), cfg2)
    with pytest.raises(Exception) as failure:
        Data_unmasking(cfg2, spark).data_mask()
    assert f"fernet-key-{other}" in "".join(traceback.format_exception(failure.value))
    assert spark.table("decryptedtable").columns == before


def test_missing_table_or_column_fails_with_the_analysis_error(spark, fnt, secrets):
    secrets.new_key(fnt)
    with pytest.raises(AnalysisException):
        Data_unmasking(config(fnt, [rule("v", "Encryption")], table="absent"), spark).data_mask()
    cfg = config(fnt, [rule("ghost", "Encryption")])
    store(spark, spark.createDataFrame([(1, "t")], "id long, v string"), cfg)
    with pytest.raises(AnalysisException, match="ghost"):
        Data_unmasking(cfg, spark).data_mask()


def test_names_are_quoted_identifiers(spark, fnt, secrets):
    key = secrets.new_key(fnt)
    # A backquote and a dot cannot end the identifier or reach into a struct.
    column = "we`ird.x"
    cfg = config(fnt, [rule(column, "Encryption")], table="q" + fnt)
    token = Fernet(key.encode()).encrypt(b"clear").decode()
    store(spark, spark.createDataFrame([(1, token)], ["id", column]), cfg)
    out = Data_unmasking(cfg, spark).data_mask()
    assert out.columns == ["id", column, column]
    assert out.collect()[0][2] == "clear"


def test_constructor_prints_and_attributes(spark, fnt, secrets, capsys):
    cfg = config(fnt, [])
    cfg["deltalake_configs"].update(DbName=None, TabelName=None)
    unmasker = Data_unmasking(spark1=spark, config=cfg)
    assert capsys.readouterr().out == "None\nNone\n"
    assert list(vars(unmasker)) == ["config", "schema", "spark", "sc", "FNT_ID", "schema_df", "dbutils",
                                    "databasename", "tablename"]
    assert unmasker.FNT_ID == fnt and unmasker.databasename is None
    assert type(unmasker.get_dbutils()).__name__ == "DBUtils"
    with pytest.raises(TypeError, match="databasename"):
        unmasker.data_mask()
    del cfg["deltalake_configs"]["TabelName"]
    with pytest.raises(KeyError, match="TabelName"):
        Data_unmasking(cfg, spark)
    assert capsys.readouterr().out == "[]\nNone\n"
