"""The configuration records velmora reads, built the one way the metadata readers
return them: for tests, benchmarks and the sample jobs.

Every builder gives a record with all of its keys, in the readers' order; a key that
is not given is None (a NULL column), and a key the record does not have is refused.

    from standins import records

    schema = [records.column_rule("order_id", Expected_Datatype="int", Is_Nullable=0),
              records.column_rule("amount", Expected_Datatype="decimal",
                                  Expected_Precision=12, Expected_Scale=2)]
    rules = [records.attribute_rule("CheckNull", "order_id")]
    config = records.config_dict(schema=schema, list_of_attributes=rules,
                                 file_read_configs=records.file_settings("7", File_Type="csv"))
    pending = records.pending_file("t-1", "/Volumes/lake/erp/a.csv", "7", "job-1", "f-1")

The same records can be stored with ``standins.metaseed`` (its sections take these
dicts as rows), so a test's configuration and a seeded template never differ.
"""

__all__ = [
    "COLUMN_RULE_KEYS", "ATTRIBUTE_RULE_KEYS", "FILE_SETTINGS_KEYS", "DELTA_TABLE_KEYS",
    "DQF_FLAG_KEYS", "PENDING_FILE_KEYS", "CONFIG_SECTIONS", "RULE_ORDER",
    "column_rule", "attribute_rule", "file_settings", "delta_table", "dqf_flags",
    "pending_file", "config_dict", "SILVER_SCHEMA", "silver_table",
]

# ColumnRuleRecord: one item of config_dict["schema"], the rules of one column.
COLUMN_RULE_KEYS = (
    "Expected_Columnname", "Expected_Datatype", "Expected_Length", "Expected_Precision",
    "Expected_Unit", "Expected_Type", "Expected_Scale", "Is_Nullable", "Is_Unique", "operation",
    "Query", "Is_Mandatory_Column", "Expected_DatetimeFormat", "Expected_Regex",
    "Expected_startvalue", "Expected_endvalue", "Is_Maskable", "Mask_Value", "group_no",
    "Expected_startrange", "Expected_endrange",
)

# AttributeRuleRecord: one item of config_dict["list_of_attributes"], one configured rule.
ATTRIBUTE_RULE_KEYS = (
    "File_Attribute_Name", "Validation_Needed", "Validation_Type", "Value_DataType",
    "Columnnames", "FK_File_Schema_Attribute_Id", "group_no",
)

# config_dict["file_read_configs"]; FNT_Id is the id the configuration reader was made with.
FILE_SETTINGS_KEYS = (
    "Total_columns", "delimiter", "FNT_Id", "is_header_present", "File_Type", "xmlroottag",
    "xmldetailstag", "data_func", "SCD_Enabled", "Expected_Schema", "repartition",
    "Duplicatecheck_Needed", "expected_timestamp_col",
)

# config_dict["deltalake_configs"]
DELTA_TABLE_KEYS = ("DbName", "TabelName", "KeyColumns", "PartitionColumns", "WaterMarkColumns",
                    "DbLoadType", "SCD_Column")

# config_dict["dqf_needed"]
DQF_FLAG_KEYS = ("DQF_Needed", "Duplicatecheck_Needed", "Date_column", "Del_duration_value",
                 "Del_duration_unit")

# PendingFileRecord: one file waiting for the data-quality run (all text).
PENDING_FILE_KEYS = ("Tracking_Id", "To_DL_Layer", "FNT_Id", "job_run_id", "File_Id")

# The sections of config_dict, in the order the configuration reader builds them.
CONFIG_SECTIONS = ("file_read_configs", "columns", "schema", "deltalake_configs",
                   "list_of_attributes", "dqf_needed", "path", "iot", "group_data",
                   "kafka_configs")

# The rules of the rule engine, in the order it runs them.
RULE_ORDER = (
    "CheckNull", "length", "Datatype", "DateFormatCheck", "CheckRegex", "check_value_length",
    "Checkuniquerow", "Check_required_values", "CheckColumnCount", "check_value_range",
)


def _record(kind, keys, values):
    unknown = [k for k in values if k not in keys]
    if unknown:
        raise TypeError(f"a {kind} has no key {', '.join(map(repr, unknown))} "
                        f"(keys: {', '.join(keys)})")
    record = dict.fromkeys(keys)
    record.update(values)
    return record


def column_rule(name, operation="column", **values):
    """A ColumnRuleRecord of column `name`: every key present, the given ones set. With
    operation "column" (the default) the column is one of the template's expected
    columns."""
    return _record("column rule", COLUMN_RULE_KEYS,
                   dict(Expected_Columnname=name, operation=operation, **values))


def attribute_rule(name, columns, needed=True, **values):
    """An AttributeRuleRecord: rule `name` over the comma-separated `columns`, enabled
    unless `needed` is false; a column rule ("column") on text values unless given."""
    base = dict(File_Attribute_Name=name, Validation_Needed=needed, Validation_Type="column",
                Value_DataType="string", Columnnames=columns)
    base.update(values)
    return _record("attribute rule", ATTRIBUTE_RULE_KEYS, base)


def file_settings(fnt_id, **values):
    """file_read_configs of template `fnt_id`."""
    return _record("file settings record", FILE_SETTINGS_KEYS, dict(FNT_Id=fnt_id, **values))


def delta_table(db_name, table_name, **values):
    """deltalake_configs: the target table `db_name`_`table_name` and its settings."""
    return _record("table settings record", DELTA_TABLE_KEYS,
                   dict(DbName=db_name, TabelName=table_name, **values))


def dqf_flags(needed=True, **values):
    """dqf_needed: the data-quality flag (DQF_Needed) and the other flags."""
    return _record("quality flags record", DQF_FLAG_KEYS, dict(DQF_Needed=needed, **values))


def pending_file(tracking_id, to_dl_layer, fnt_id, job_run_id, file_id):
    """A PendingFileRecord, as the pending-file reader lists it."""
    return dict(zip(PENDING_FILE_KEYS, (tracking_id, to_dl_layer, fnt_id, job_run_id, file_id)))


def config_dict(**sections):
    """A config_dict with its ten sections in the reader's order. A section not given
    is empty (a dict, or a list for the listed ones; iot is None); `columns` defaults to
    the Expected_Columnname of every record of `schema`, as the reader forms it."""
    unknown = [s for s in sections if s not in CONFIG_SECTIONS]
    if unknown:
        raise TypeError(f"config_dict has no section {', '.join(map(repr, unknown))} "
                        f"(sections: {', '.join(CONFIG_SECTIONS)})")
    schema = sections.get("schema", [])
    empty = dict(file_read_configs={}, columns=[r["Expected_Columnname"] for r in schema],
                 schema=schema, deltalake_configs={}, list_of_attributes=[], dqf_needed={},
                 path={}, iot=None, group_data=[], kafka_configs=[])
    return {name: sections[name] if name in sections else empty[name] for name in CONFIG_SECTIONS}


# Where the Delta loader keeps a template's rows: <SILVER_SCHEMA>.<DbName>_<TabelName>.
SILVER_SCHEMA = "tolvane_dev.silver"


def silver_table(config):
    """The name of the Silver table of a config_dict (or of its deltalake_configs)."""
    tables = config.get("deltalake_configs", config)
    return f"{SILVER_SCHEMA}.{tables['DbName']}_{tables['TabelName']}"
