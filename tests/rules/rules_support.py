"""Helpers of the rule-engine tests: configuration records, a validator on a
template of the test's own, and small batches with the row key `id`."""

from session_support import printed_lines  # noqa: F401  (used by the rule tests)
from standins import records

RULE_ORDER = list(records.RULE_ORDER)


def column_rule(name, **values):
    """A ColumnRuleRecord of an expected text column that may be null; `values` set
    any other key."""
    defaults = dict(Expected_Datatype="string", Expected_Precision=0, Expected_Scale=0,
                    Is_Nullable="1", group_no="1")
    return records.column_rule(name, **{**defaults, **values})


def rule(name, columns, needed=True):
    """An AttributeRuleRecord: rule `name` over the comma-separated `columns`."""
    return records.attribute_rule(name, columns, needed, FK_File_Schema_Attribute_Id="1",
                                  group_no="1")


def config(schema, attributes, fnt_id="7"):
    return records.config_dict(
        file_read_configs=records.file_settings(fnt_id, Total_columns=len(schema), delimiter=",",
                                                is_header_present=True, File_Type="csv"),
        schema=schema, list_of_attributes=attributes, dqf_needed={"DQF_Needed": 1})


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
