"""The rule engine's set-up (its attributes and configuration frames) and the Spark
schema it builds from the column rules."""

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql.types import (BooleanType, DecimalType, LongType, StringType, StructField,
                               StructType)

from rules_support import RULE_ORDER, column_rule, config, rule, validator
from velmora.rulegate import AttributeValidator

METHODS = [
    "fn_filternulls", "fn_checklength", "fn_validate_schema_precision_Scale",
    "fn_check_date_time_format", "fn_checkregex", "fn_check_column_value_length",
    "fn_check_unique_column_values", "fn_check_column_values", "fn_checkcolumnsum",
    "fn_checkcolumn_value_range",
]


def test_constructor_keeps_configuration_and_builds_frames(spark, unique, capsys):
    schema = [column_rule("Name", Expected_Length="20"), column_rule("Amount", Expected_Datatype="decimal",
                                                                     Expected_Precision=10, Expected_Scale=2),
              column_rule("q", operation="query")]
    attributes = [rule("CheckNull", "Name"), rule("length", "Name, Amount", needed=False)]
    cfg = config(schema, attributes, fnt_id="32")
    v = AttributeValidator(config=cfg, temp_file_name="n", temp_file_path="/Volumes/p",
                           spark=spark, job_run_id="run-1")
    assert capsys.readouterr().out == ""

    assert v.attributes is attributes and v.config is cfg and v.schema is schema
    assert (v.job_run_id, v.temp_file_name, v.temp_file_path, v.fnt_id) == ("run-1", "n", "/Volumes/p", "32")
    assert (v.header, v.delimiter, v.fileType) == (True, ",", "csv")
    assert v.spark is spark and v.sc is spark.sparkContext
    assert v.columns == ["Name", "Amount"]

    types = dict(v.schema_df.dtypes)
    assert types["Expected_Precision"] == "bigint" and types["Expected_Regex"] == "string"
    assert [r.Expected_Columnname for r in v.schema_df.collect()] == ["Name", "Amount", "q"]
    assert [(r.File_Attribute_Name, r.Validation_Needed, r.Columnnames) for r in v.att_df.collect()] == [
        ("CheckNull", True, "Name"), ("length", False, "Name, Amount")]

    assert list(v.function_mapper) == RULE_ORDER
    for name, method in zip(RULE_ORDER, METHODS):
        assert v.function_mapper[name] == getattr(v, method)
    assert v.order_of_validation == dict(enumerate(RULE_ORDER, start=1))
    assert v.schema1 == StructType([StructField("id", StringType()), StructField("column_success", StringType())])
    assert [f.name for f in v.schema3.fields] == ["id", "column", "Validationtype"]


def test_constructor_takes_positional_arguments_in_order(spark):
    v = AttributeValidator(config([column_rule("a")], []), "name", "/Volumes/p", spark, "run")
    assert (v.temp_file_name, v.temp_file_path, v.job_run_id) == ("name", "/Volumes/p", "run")


@pytest.mark.parametrize("remove", [
    ("schema",), ("list_of_attributes",), ("file_read_configs",),
    ("file_read_configs", "FNT_Id"), ("file_read_configs", "delimiter"),
    ("file_read_configs", "is_header_present"), ("file_read_configs", "File_Type"),
])
def test_missing_configuration_key_fails_construction(spark, remove):
    cfg = config([column_rule("a")], [])
    target = cfg
    for key in remove[:-1]:
        target = target[key]
    del target[remove[-1]]
    with pytest.raises(KeyError, match=remove[-1]):
        AttributeValidator(config=cfg, temp_file_name="n", temp_file_path="/p", spark=spark, job_run_id="r")


def test_empty_column_rules_fail_construction(spark):
    with pytest.raises(AnalysisException, match="operation"):
        AttributeValidator(config=config([], []), temp_file_name="n", temp_file_path="/p", spark=spark,
                           job_run_id="r")


def test_empty_rule_list_and_no_expected_columns_construct(spark, unique):
    v = validator(spark, unique, [column_rule("a", operation="query")], [])
    assert v.columns == []
    assert v.att_df.columns == [] and v.att_df.count() == 0


def latest_job(spark):
    return max(spark.sparkContext.statusTracker().getJobIdsForGroup(None), default=-1)


@pytest.mark.parametrize("records", [
    [{"a": 1, "b": "x"}, {"a": None, "c": 2.5}],               # keys of some records only
    [{"a": 1}, {"a": "text"}, {"a": True}],                    # mixed types: text
    [{"a": 12345678901234567890}, {"a": 1}, {"f": 1.0}],       # beyond a long; a whole float
    [{"n": None}, {}],                                         # null everywhere; an empty record
    [{"x": {"y": 1}}, {"x": {"z": "q"}}, {"e": {}}],           # nested records merge; empty ones go
    [{"x": [1, 2]}, {"x": []}, {"y": [None]}],
    [{"B": 1, "a": 2, "_c": 3, "é": "ü\n\"\\", "Expected Col": False, "t": "2024-01-01 10:00:00"}],
    [{"a": 1}, {"A": 2}],                                      # names alike but for case: the reader's own
])
def test_configuration_frames_read_as_the_json_reader_reads_them(spark, unique, records):
    import json

    from pyspark.sql import functions as F

    before = latest_job(spark)
    v = validator(spark, unique, [column_rule("a", operation="query")], records)
    names = [k.lower() for k in {k for r in records for k in r}]
    if len(names) == len(set(names)):
        assert latest_job(spark) == before  # parsed on the driver
    text = spark.range(1).select(F.lit(json.dumps(records)).alias("value"))
    expected = spark.read.json(text)
    assert v.att_df.schema == expected.schema
    assert v.att_df.collect() == expected.collect()


@pytest.mark.parametrize("dtype, expected", [
    ("string", StringType()), ("UUID", StringType()), ("varchar", StringType()),
    ("nvarchar", StringType()), ("char", StringType()),
    ("int", LongType()), ("bigint", LongType()), ("short", LongType()),
    ("decimal", DecimalType(10, 2)), ("float", DecimalType(10, 2)),
    ("timestamp", StringType()), ("datetime", StringType()), ("date", StringType()),
    ("bit", BooleanType()), ("boolean", BooleanType()),
])
def test_map_dtype_type_table(spark, unique, dtype, expected):
    v = validator(spark, unique, [column_rule("a")], [])
    field = v.fn_map_dtype("col", dtype, "1", "4", 2, 10)
    assert field == StructField("col", expected, True)


@pytest.mark.parametrize("nullable, expected", [("1", True), ("0", False), ("true", None), (None, None), (1, None)])
def test_map_dtype_nullability(spark, unique, nullable, expected):
    v = validator(spark, unique, [column_rule("a")], [])
    assert v.fn_map_dtype("c", "string", nullable, None).nullable is expected


@pytest.mark.parametrize("dtype", ["String", "INT", "money", None])
def test_map_dtype_refuses_unknown_type_after_printing(spark, unique, capsys, dtype):
    v = validator(spark, unique, [column_rule("a")], [])
    with pytest.raises(ValueError, match="column 'c': data type"):
        v.fn_map_dtype("c", dtype, "1", "9")
    assert capsys.readouterr().out == f"name,dtype,nullable,length,scale,precision c {dtype} 1 9 None None\n"


@pytest.mark.parametrize("scale, precision, bad", [(2, None, "precision"), ("x", 10, "scale"), (2, "1.5", "precision")])
def test_map_dtype_decimal_needs_whole_precision_and_scale(spark, unique, scale, precision, bad):
    v = validator(spark, unique, [column_rule("a")], [])
    with pytest.raises(ValueError, match=f"column 'amt': {bad}"):
        v.fn_map_dtype("amt", "decimal", "1", None, scale, precision)


def test_construct_struct_from_expected_columns(spark, unique, capsys):
    schema = [column_rule("Amount", Expected_Datatype="decimal", Expected_Precision=10, Expected_Scale=2,
                          Is_Nullable="0", Expected_Length="12"),
              column_rule("q", Expected_Datatype="nope", operation="query"),
              column_rule("Flag", Expected_Datatype="bit", Is_Nullable="true"),
              column_rule("Flag", Expected_Datatype="string")]
    v = validator(spark, unique, schema, [])
    capsys.readouterr()
    struct = v.fn_constructStruct()
    assert [(f.name, f.dataType, f.nullable) for f in struct.fields] == [
        ("Amount", DecimalType(10, 2), False), ("Flag", BooleanType(), None), ("Flag", StringType(), True),
        ("_corrupt_record", StringType(), True), ("Source_file", StringType(), True),
        ("Tracking_Id", StringType(), True)]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "name,dtype,nullable,length,scale,precision Amount decimal 0 12 2 10"
    assert out[3].startswith("list of schema is [StructField('Amount', DecimalType(10,2), False)")
    assert out[4].startswith("filanlist--- [StructField('Amount'")
    assert out[5] == "schem in json " + struct.json()
    assert '"nullable":null' in struct.json()


def test_construct_struct_without_expected_columns_has_the_tail_only(spark, unique):
    v = validator(spark, unique, [column_rule("q", operation="query")], [])
    assert [f.name for f in v.fn_constructStruct().fields] == ["_corrupt_record", "Source_file", "Tracking_Id"]
