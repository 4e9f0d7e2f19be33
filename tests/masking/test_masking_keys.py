"""The template's Fernet key on the local platform: seeding a template provisions it,
and the masking classes read it through the configuration the metadata database holds,
with the Delta loader between them."""

import os
import stat

from cryptography.fernet import Fernet

from standins import metaseed
from velmora.lakesink import DeltaTableLoad
from velmora.settingsfetch import Dbconfigreaders
from velmora.unveil import Data_unmasking
from velmora.veil import Data_masking

from .masking_support import assert_no_key, plans, silver_table


def seed(con, fnt):
    metaseed.put_template(
        con, fnt,
        file_settings={"File_Type": "csv", "delimiter": ","},
        dqf_flags={"DQF_Needed": True, "Duplicatecheck_Needed": False},
        delta_table={"DbName": "mask", "TabelName": "k" + fnt, "DbLoadType": "append"},
        column_rules=[
            {"Expected_Columnname": "id", "operation": "column", "Is_Maskable": 0},
            {"Expected_Columnname": "mail", "operation": "column", "Is_Maskable": 1,
             "Mask_Value": "Encryption"},
            {"Expected_Columnname": "name", "operation": "column", "Is_Maskable": 1,
             "Mask_Value": "Token"},
        ])


def test_seeded_template_has_a_key_that_masking_and_unmasking_use(spark, metacon, secrets, fnt, capfd):
    # encrypt -> load -> unmask, as a batch run and then a notebook do it
    try:
        seed(metacon, fnt)
        key = secrets.values()["fernet-key-" + fnt]
        Fernet(key.encode())  # a real Fernet key
        assert stat.S_IMODE(os.stat(secrets.path).st_mode) == 0o600
        # Seeding again keeps the key: what was encrypted with it stays readable.
        seed(metacon, fnt)
        assert secrets.values()["fernet-key-" + fnt] == key

        config = Dbconfigreaders(metacon, fnt, "Bronze-none", "Silver-none", "ERP").getall_configs()
        rows = spark.createDataFrame([(1, "ann@example.com", "Annabelle Lee"), (2, None, "Bo")],
                                     "id long, mail string, name string")
        masked = Data_masking(rows, config, spark).data_mask()
        # The Silver table exists beforehand (the loader never creates it).
        target = f"/Volumes/tolvane_dev/silver/success/mask_{fnt}/"
        spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
        spark.sql(f"CREATE TABLE {silver_table(config)} (mail string, name string) USING delta "
                  f"LOCATION '{target}'")
        DeltaTableLoad(config, target, masked, spark).table_load()
        out = Data_unmasking(config, spark).data_mask()
        assert out.columns == ["mail", "name", "mail"]
        assert sorted((r[0] is not None, r[1], r[2]) for r in out.collect()) == [
            (False, "Boxxxxxx", None), (True, "Anxxxxxxe Lee", "ann@example.com")]
        assert_no_key(key, capfd.readouterr(), plans(masked), plans(out))
    finally:
        metaseed.remove_template(metacon, fnt)
