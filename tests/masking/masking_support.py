"""Helpers of the masking tests: template configurations, Silver tables and a check
that a text holds no key."""

RULE_KEYS = [
    "Expected_Columnname", "Expected_Datatype", "Expected_Length", "Expected_Precision",
    "Expected_Unit", "Expected_Type", "Expected_Scale", "Is_Nullable", "Is_Unique", "operation",
    "Query", "Is_Mandatory_Column", "Expected_DatetimeFormat", "Expected_Regex",
    "Expected_startvalue", "Expected_endvalue", "Is_Maskable", "Mask_Value", "group_no",
    "Expected_startrange", "Expected_endrange",
]

EXPLAIN_MODES = ("simple", "extended", "codegen", "cost", "formatted")


def rule(column, mask, maskable="1", **values):
    """One column rule as the configuration reader delivers it (every key present)."""
    record = {key: None for key in RULE_KEYS}
    record.update(Expected_Precision=0, Expected_Scale=0, Expected_Columnname=column,
                  Expected_Datatype="string", operation="column", Is_Maskable=maskable,
                  Mask_Value=mask)
    record.update(values)
    return record


def config(fnt_id, rules, db="mask", table=None):
    return {
        "file_read_configs": {"FNT_Id": fnt_id, "File_Type": "csv"},
        "columns": [r["Expected_Columnname"] for r in rules],
        "schema": rules,
        "deltalake_configs": {"DbName": db, "TabelName": table or "t_" + str(fnt_id),
                              "KeyColumns": None, "DbLoadType": "append"},
        "dqf_needed": {"DQF_Needed": True, "Duplicatecheck_Needed": False},
    }


def silver_table(cfg):
    d = cfg["deltalake_configs"]
    return f"tolvane_dev.silver.{d['DbName']}_{d['TabelName']}"


def store(spark, df, cfg):
    """Writes the rows as the template's Silver table (a Delta table)."""
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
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
