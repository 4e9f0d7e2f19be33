"""Helpers of the rule-engine tests: configuration records, a validator on a
template of the test's own, and small batches with the row key `id`."""

COLUMN_RULE_KEYS = [
    "Expected_Columnname", "Expected_Datatype", "Expected_Length", "Expected_Precision",
    "Expected_Unit", "Expected_Type", "Expected_Scale", "Is_Nullable", "Is_Unique", "operation",
    "Query", "Is_Mandatory_Column", "Expected_DatetimeFormat", "Expected_Regex",
    "Expected_startvalue", "Expected_endvalue", "Is_Maskable", "Mask_Value", "group_no",
    "Expected_startrange", "Expected_endrange",
]

RULE_ORDER = [
    "CheckNull", "length", "Datatype", "DateFormatCheck", "CheckRegex", "check_value_length",
    "Checkuniquerow", "Check_required_values", "CheckColumnCount", "check_value_range",
]


def column_rule(name, **values):
    """A ColumnRuleRecord of an expected column: every key present, the given ones set."""
    record = dict.fromkeys(COLUMN_RULE_KEYS)
    record.update(Expected_Columnname=name, Expected_Datatype="string", Expected_Precision=0,
                  Expected_Scale=0, Is_Nullable="1", operation="column", group_no="1")
    record.update(values)
    return record


def rule(name, columns, needed=True):
    """An AttributeRuleRecord: rule `name` over the comma-separated `columns`."""
    return {"File_Attribute_Name": name, "Validation_Needed": needed, "Validation_Type": "column",
            "Value_DataType": "string", "Columnnames": columns,
            "FK_File_Schema_Attribute_Id": "1", "group_no": "1"}


def config(schema, attributes, fnt_id="7"):
    return {
        "file_read_configs": {"Total_columns": len(schema), "delimiter": ",", "FNT_Id": fnt_id,
                              "is_header_present": True, "File_Type": "csv"},
        "columns": [],
        "schema": schema,
        "deltalake_configs": {},
        "list_of_attributes": attributes,
        "dqf_needed": {"DQF_Needed": 1},
        "path": {},
    }


def cache_path(unique):
    return f"/Volumes/test/{unique}/bronze/cache"


def validator(spark, unique, schema, attributes, fnt_id="7"):
    from velmora.rulegate import AttributeValidator

    return AttributeValidator(config=config(schema, attributes, fnt_id),
                              temp_file_path=cache_path(unique),
                              temp_file_name=f"job-{unique}_{fnt_id}",
                              spark=spark, job_run_id=f"job-{unique}")


def batch(spark, ddl, rows):
    """A batch whose last column is the row key: `ddl` names the other columns."""
    return spark.createDataFrame(rows, ddl + ", id long")


def failing(result):
    """A RuleFailureMap with each id list sorted (Spark's order is not fixed)."""
    return {key: sorted(ids) for key, ids in result.items()}


def printed_lines(capsys):
    return capsys.readouterr().out.splitlines()


def set_conf(spark, key, value):
    """Sets a session setting; returns a function that restores it."""
    old = spark.conf.get(key, None)
    spark.conf.set(key, value)

    def restore():
        if old is None:
            spark.conf.unset(key)
        else:
            spark.conf.set(key, old)
    return restore
