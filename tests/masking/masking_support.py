"""Helpers of the masking tests: template configurations, Silver tables and a check
that a text holds no key."""

from standins import records

EXPLAIN_MODES = ("simple", "extended", "codegen", "cost", "formatted")


def rule(column, mask, maskable="1", **values):
    """One column rule as the configuration reader delivers it (every key present)."""
    values = dict(dict(Expected_Datatype="string", Expected_Precision=0, Expected_Scale=0), **values)
    return records.column_rule(column, Is_Maskable=maskable, Mask_Value=mask, **values)


def config(fnt_id, rules, db="mask", table=None):
    return records.config_dict(
        file_read_configs=records.file_settings(fnt_id, File_Type="csv"),
        schema=rules,
        deltalake_configs=records.delta_table(db, table or "t_" + str(fnt_id), DbLoadType="append"),
        dqf_needed=records.dqf_flags())


silver_table = records.silver_table


def store(spark, df, cfg):
    """Writes the rows as the template's Silver table (a Delta table)."""
    spark.sql(f"CREATE SCHEMA IF NOT EXISTS {records.SILVER_SCHEMA}")
    df.write.format("delta").mode("overwrite").saveAsTable(silver_table(cfg))


def plans(df):
    """Every text Spark shows of the DataFrame's plan."""
    texts = [df._sc._jvm.PythonSQLUtils.explainString(df._jdf.queryExecution(), mode)
             for mode in EXPLAIN_MODES]
    texts.append(df._jdf.queryExecution().analyzed().toJSON())
    return "\n".join(texts)


def assert_no_key(key, *texts):
    for text in texts:
        assert key not in str(text)
