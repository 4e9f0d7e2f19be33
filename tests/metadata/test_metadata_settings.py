"""Dbconfigreaders: a template's whole configuration read from the metadata database."""

import pytest
from py4j.protocol import Py4JJavaError

from metadata_support import (ATTRIBUTE_RULE, COLUMN_RULE, DELTA_TABLE, DQF_FLAGS,
                              FILE_SETTINGS, IOT_FEED, KAFKA_FEED, full_template)
from standins import metaseed
from velmora.settingsfetch import Dbconfigreaders

READERS = ["fn_get_fnt_info", "fn_get_schema", "fn_get_deltaLake_configs",
           "fn_get_list_of_attributes", "fn_dqf_needed", "func_get_paths", "iot_data_configs",
           "group_info", "fn_get_kafka_metadata"]


@pytest.fixture
def fnt(unique):
    return "fnt" + unique


@pytest.fixture
def layers(metacon, unique):
    """Source and destination layers of this test, with one path row each."""
    source, dest = "Bronze" + unique, "Silver" + unique
    metaseed.put_layer_paths(metacon, source, success="lake/{sourcesystem}/bronze/in",
                             error="lake/{sourcesystem}/bronze/err",
                             suspense="lake/bronze/suspense", cache="lake/bronze/cache")
    metaseed.put_layer_paths(metacon, dest, success="lake/{sourcesystem}/silver", cache="sc")
    return source, dest


def reader(con, fnt_id, source="Bronze-none", dest="Silver-none", sourcename="ERP"):
    return Dbconfigreaders(con, fnt_id, source, dest, sourcename)


def spy_on(obj):
    """Records which readers getall_configs calls, in order."""
    calls = []
    for name in READERS:
        method = getattr(obj, name)

        def wrapper(method=method, name=name):
            calls.append(name)
            return method()
        setattr(obj, name, wrapper)
    return calls


def test_getall_configs_reads_every_section_in_order(metacon, fnt, layers, capsys):
    full_template(metacon, fnt)
    r = Dbconfigreaders(dbcon=metacon, fnt_id=fnt, source_dl_layer=layers[0],
                        dest_dl_layer=layers[1], sourcename="ERP")
    assert (r.con, r.fnt_id, r.source_dl_layer, r.dest_dl_layer, r.sourceName) == (
        metacon, fnt, layers[0], layers[1], "ERP")

    config = r.getall_configs()

    assert list(config) == ["file_read_configs", "columns", "schema", "deltalake_configs",
                            "list_of_attributes", "dqf_needed", "path", "iot", "group_data",
                            "kafka_configs"]
    expected_file = dict(FILE_SETTINGS, is_header_present=True)
    assert list(config["file_read_configs"].items()) == [
        (k, fnt if k == "FNT_Id" else expected_file[k]) for k in [
            "Total_columns", "delimiter", "FNT_Id", "is_header_present", "File_Type",
            "xmlroottag", "xmldetailstag", "data_func", "SCD_Enabled", "Expected_Schema",
            "repartition", "Duplicatecheck_Needed", "expected_timestamp_col"]]
    assert config["columns"] == ["name"]
    # Numbers other than precision and scale come back in their text form.
    assert config["schema"] == [dict(
        COLUMN_RULE, Expected_Length="10", Is_Nullable="0", Is_Unique="1",
        Is_Mandatory_Column="1", Is_Maskable="1", group_no="2")]
    assert list(config["schema"][0]) == list(COLUMN_RULE)
    assert config["deltalake_configs"] == DELTA_TABLE
    assert list(config["deltalake_configs"]) == list(DELTA_TABLE)
    assert config["list_of_attributes"] == [dict(ATTRIBUTE_RULE, FK_File_Schema_Attribute_Id="17",
                                                 group_no="1")]
    assert list(config["list_of_attributes"][0]) == list(ATTRIBUTE_RULE)
    assert list(config["dqf_needed"].items()) == [
        ("DQF_Needed", True), ("Duplicatecheck_Needed", True), ("Date_column", "ts"),
        ("Del_duration_value", "30"), ("Del_duration_unit", "days")]
    source, dest = layers
    assert list(config["path"].items()) == [
        (f"{source}-Success", "/Volumes/lake/ERP/bronze/in/"),
        (f"{source}-Error", "/Volumes/lake/ERP/bronze/err/"),
        (f"{source}-Suspense", "/Volumes/lake/bronze/suspense/"),
        (f"{source}-Cache", "/Volumes/lake/bronze/cache/"),
        (f"{dest}-Success", "/Volumes/lake/ERP/silver/"),
        (f"{dest}-Cache", "/Volumes/sc/")]
    assert config["iot"] == dict(fnt_id=fnt, **IOT_FEED)
    assert list(config["iot"]) == ["fnt_id"] + list(IOT_FEED)
    assert config["group_data"] == [{"group_number": "1", "allchannels_needed": "yes"}]
    (kafka,) = config["kafka_configs"]
    assert kafka["kafka_id"].isdigit()
    assert list(kafka.items())[1:] == [
        ("bootstrap", "127.0.0.1:9092"), ("subscribe", "orders"), ("startingOffsets", "earliest"),
        ("fnt_id", fnt), ("checkPointLocation", "/mnt/cp/kafka"), ("load_type", "append")]
    # Reading prints nothing, least of all the feed's connection string.
    assert capsys.readouterr().out == ""


def test_each_call_reads_afresh(metacon, fnt):
    full_template(metacon, fnt)
    r = reader(metacon, fnt)
    first, second = r.getall_configs(), r.getall_configs()
    assert first == second and first is not second and first["schema"] is not second["schema"]
    metaseed.put_template(metacon, fnt, dqf_flags={"DQF_Needed": False}, delta_table=DELTA_TABLE)
    third = r.getall_configs()
    assert third["dqf_needed"]["DQF_Needed"] is False and third["file_read_configs"] == {}


def test_template_id_is_kept_as_given_and_bound_as_text(metacon, unique):
    number = int(unique, 16)
    full_template(metacon, str(number))
    configs = reader(metacon, number).fn_get_fnt_info()
    assert configs["FNT_Id"] == number and configs["Total_columns"] == 4


def test_template_without_file_settings(metacon, fnt, capsys):
    full_template(metacon, fnt, file_settings=None, iot_feeds=None)
    config = reader(metacon, fnt).getall_configs()
    assert config["file_read_configs"] == {}
    assert len(config) == 10 and config["dqf_needed"]["DQF_Needed"] is True
    # No IoT feed: the key is there without a value, the reads after it still ran.
    assert config["iot"] is None and config["group_data"] and config["kafka_configs"]
    assert "returned no row" in capsys.readouterr().out


def test_later_file_settings_row_wins_nulls_included(metacon, fnt):
    second = {"delimiter": "|", "File_Type": "txt"}  # everything else NULL
    full_template(metacon, fnt, file_settings=[FILE_SETTINGS, second])
    configs = reader(metacon, fnt).fn_get_fnt_info()
    assert list(configs.items()) == [
        ("Total_columns", 0), ("delimiter", "|"), ("FNT_Id", fnt), ("is_header_present", False),
        ("File_Type", "txt"), ("xmlroottag", None), ("xmldetailstag", None), ("data_func", None),
        ("SCD_Enabled", None), ("Expected_Schema", None), ("repartition", 0),
        ("Duplicatecheck_Needed", 0), ("expected_timestamp_col", None)]


@pytest.mark.parametrize("missing, proc, ran", [
    ("dqf_flags", "dbo.sp_get_dqf_flag", READERS[:5]),
    ("delta_table", "dbo.sp_get_Deltatable_configs_new", READERS[:3]),
])
def test_single_record_section_without_row_fails(metacon, fnt, missing, proc, ran):
    full_template(metacon, fnt, **{missing: None})
    r = reader(metacon, fnt)
    calls = spy_on(r)
    with pytest.raises(ValueError, match=f"{proc} @fnt_id={fnt} returned no row"):
        r.getall_configs()
    assert calls == ran


def test_failing_reader_ends_getall_configs(metacon, fnt):
    full_template(metacon, fnt)
    r = reader(metacon, fnt)
    calls = spy_on(r)

    def broken():
        calls.append("fn_get_schema")
        raise RuntimeError("no such label")
    r.fn_get_schema = broken
    with pytest.raises(RuntimeError, match="no such label"):
        r.getall_configs()
    assert calls == ["fn_get_fnt_info", "fn_get_schema"]


def test_flag_and_table_rows_last_wins_and_nulls(metacon, fnt):
    full_template(metacon, fnt, dqf_flags=[DQF_FLAGS, {"Date_column": "d2"}],
                  delta_table=[DELTA_TABLE, {"DbName": "db2", "KeyColumns": ""}])
    r = reader(metacon, fnt)
    assert r.fn_dqf_needed() == {"DQF_Needed": False, "Duplicatecheck_Needed": False,
                                 "Date_column": "d2", "Del_duration_value": None,
                                 "Del_duration_unit": None}
    assert r.fn_get_deltaLake_configs() == {
        "DbName": "db2", "TabelName": None, "KeyColumns": "", "PartitionColumns": None,
        "WaterMarkColumns": None, "DbLoadType": None, "SCD_Column": None}


def test_column_rules_keep_row_order_and_text_forms(metacon, fnt):
    rules = [
        {"Expected_Columnname": "b", "operation": "column", "Expected_Length": 10},
        {"Expected_Columnname": "a", "operation": "explode"},
        {"operation": "column"},  # no name
    ]
    full_template(metacon, fnt, column_rules=rules)
    config = reader(metacon, fnt).getall_configs()
    schema = config["schema"]
    assert [s["Expected_Columnname"] for s in schema] == ["b", "a", None]
    assert config["columns"] == ["b", "a", None]
    assert schema[0]["Expected_Length"] == "10" and schema[1]["Expected_Length"] is None
    assert all(s["Expected_Precision"] == 0 and s["Expected_Scale"] == 0 for s in schema)
    assert all(list(s) == list(COLUMN_RULE) for s in schema)
    assert schema[2] == dict.fromkeys(COLUMN_RULE) | {
        "operation": "column", "Expected_Precision": 0, "Expected_Scale": 0}


def test_attribute_rules_read_the_databases_labels(metacon, fnt):
    rules = [
        {"File_Attribute_Name": "CheckNull", "Validation_Needed": None, "Columnnames": "a, b ,c"},
        {"File_Attribute_Name": "CheckNull", "Validation_Needed": True, "Value_DataType": "int"},
    ]
    full_template(metacon, fnt, attribute_rules=rules)
    attributes = reader(metacon, fnt).fn_get_list_of_attributes()
    # Validation_Needed comes from the label Validtion_Needed, Value_DataType from
    # value_datatype; a NULL flag is False, texts stay exactly as stored.
    assert attributes == [
        {"File_Attribute_Name": "CheckNull", "Validation_Needed": False, "Validation_Type": None,
         "Value_DataType": None, "Columnnames": "a, b ,c", "FK_File_Schema_Attribute_Id": None,
         "group_no": None},
        {"File_Attribute_Name": "CheckNull", "Validation_Needed": True, "Validation_Type": None,
         "Value_DataType": "int", "Columnnames": None, "FK_File_Schema_Attribute_Id": None,
         "group_no": None}]


def test_template_without_rules_groups_or_feeds(metacon, fnt):
    full_template(metacon, fnt, column_rules=None, attribute_rules=None, groups=None,
                  kafka_feeds=None)
    config = reader(metacon, fnt).getall_configs()
    assert config["schema"] == [] and config["columns"] == []
    assert config["list_of_attributes"] == [] and config["group_data"] == []
    assert config["kafka_configs"] == []


@pytest.mark.parametrize("stored, name, path", [
    ("lake/{sourcesystem}/landing", "ERP", "/Volumes/lake/ERP/landing/"),
    ("lake/landing", "ERP", "/Volumes/lake/landing/"),
    ("{sourcesystem}/x/{sourcesystem}", "SAP", "/Volumes/SAP/x/SAP/"),
    ("lake/{SourceSystem}/x", "ERP", "/Volumes/lake/{SourceSystem}/x/"),
    ("", "ERP", "/Volumes//"),
    ("/lake/x/", "ERP", "/Volumes//lake/x//"),
    ("lake/{sourcesystem}", "Ünïcode sys", "/Volumes/lake/Ünïcode sys/"),
])
def test_stored_path_becomes_a_volume_path(metacon, unique, stored, name, path):
    layer = "L" + unique
    metaseed.put_layer_paths(metacon, layer, error=stored)
    assert reader(metacon, "x", layer, "none" + unique, name).func_get_paths() == {
        f"{layer}-Error": path}


def test_later_path_row_fills_and_replaces(metacon, unique):
    layer = "L" + unique
    layer_id = metaseed.add_layer(metacon, layer)
    metaseed.add_layer_paths(metacon, layer_id, success="s1", error="e1")
    metaseed.add_layer_paths(metacon, layer_id, cache="c2", error="e2")
    paths = reader(metacon, "x", layer, "none" + unique).func_get_paths()
    assert list(paths.items()) == [(f"{layer}-Success", "/Volumes/s1/"),
                                   (f"{layer}-Error", "/Volumes/e2/"),
                                   (f"{layer}-Cache", "/Volumes/c2/")]


def test_one_layer_named_twice_gives_one_set_of_keys(metacon, layers):
    source, _ = layers
    paths = reader(metacon, "x", source, source).func_get_paths()
    assert list(paths) == [f"{source}-Success", f"{source}-Error", f"{source}-Suspense",
                           f"{source}-Cache"]


def test_failing_layer_is_printed_and_skipped(metacon, layers, capsys):
    source, dest = layers
    metaseed.add_layer(metacon, source)  # a second layer of that name: its read fails
    paths = reader(metacon, "x", source, dest).func_get_paths()
    assert list(paths) == [f"{dest}-Success", f"{dest}-Cache"]
    out = capsys.readouterr().out
    assert out.count("more than one row returned by a subquery") == 1


def test_unknown_layers_and_failing_connection_give_no_paths(metacon, closed_con, unique, capsys):
    assert reader(metacon, "x", "no" + unique, "none" + unique).func_get_paths() == {}
    assert capsys.readouterr().out == ""
    assert reader(closed_con, "x", "a", "b").func_get_paths() == {}
    assert capsys.readouterr().out.count("This connection has been closed.") == 2


@pytest.mark.parametrize("name", ["", "a/b", "a\\b", "..", "x..y"])
def test_source_system_that_would_leave_the_volume_is_refused(metacon, unique, name):
    layer = "L" + unique
    metaseed.put_layer_paths(metacon, layer, success="lake/{sourcesystem}/in", cache="lake/c")
    with pytest.raises(ValueError, match="cannot go into a lake path"):
        reader(metacon, "x", layer, "none", name).func_get_paths()
    # A name that no stored path takes in does no harm.
    metaseed.put_layer_paths(metacon, layer, success="lake/in")
    assert reader(metacon, "x", layer, "none", name).func_get_paths() == {
        f"{layer}-Success": "/Volumes/lake/in/"}


def test_source_system_must_be_text(metacon, unique):
    layer = "L" + unique
    metaseed.put_layer_paths(metacon, layer, success="lake/{sourcesystem}")
    with pytest.raises(TypeError):
        reader(metacon, "x", layer, "none", 42).func_get_paths()


def test_group_read_failure_propagates(closed_con):
    with pytest.raises(Py4JJavaError, match="This connection has been closed"):
        reader(closed_con, "x").group_info()


def test_iot_feed_is_the_last_row(metacon, fnt, capsys):
    feeds = [dict(IOT_FEED, queryname=f"q{i}") for i in range(3)]
    feeds[2]["DeviceId"] = None
    full_template(metacon, fnt, iot_feeds=feeds)
    feed = reader(metacon, fnt).iot_data_configs()
    assert feed["queryname"] == "q2" and feed["DeviceId"] is None
    assert list(feed) == ["fnt_id"] + list(IOT_FEED)
    assert capsys.readouterr().out == ""


def test_iot_feed_without_row_or_connection_is_reported(metacon, closed_con, fnt, capsys):
    assert reader(metacon, fnt).iot_data_configs() is None
    assert capsys.readouterr().out == (
        f"the IoT feed query of dbo.T_MST_Iot_Data_Config for template {fnt} returned no row, "
        "so there is no value to read\n")
    assert reader(closed_con, fnt).iot_data_configs() is None
    assert "This connection has been closed." in capsys.readouterr().out


def test_kafka_feeds_in_row_order_and_failure_reported(metacon, closed_con, fnt, capsys):
    full_template(metacon, fnt, kafka_feeds=[KAFKA_FEED, dict(KAFKA_FEED, subscribe="other")])
    feeds = reader(metacon, fnt).fn_get_kafka_metadata()
    assert [f["subscribe"] for f in feeds] == ["orders", "other"]
    assert int(feeds[0]["kafka_id"]) < int(feeds[1]["kafka_id"])
    assert capsys.readouterr().out == ""
    assert reader(closed_con, fnt).fn_get_kafka_metadata() is None
    assert "This connection has been closed." in capsys.readouterr().out


def test_clean_null_terms(metacon):
    d = {"a": "", "b": 0, "c": False, "d": None, "e": {"x": None}}
    kept = reader(metacon, "x").cleanNullTerms(d=d)
    assert list(kept.items()) == [("a", ""), ("b", 0), ("c", False), ("e", {"x": None})]
    assert len(d) == 5


def test_seeding_refuses_unknown_columns_and_sections(metacon, fnt):
    with pytest.raises(KeyError, match="no column 'Validation_Neded'"):
        metaseed.put_template(metacon, fnt, attribute_rules=[{"Validation_Neded": True}])
    with pytest.raises(TypeError, match="unknown section"):
        metaseed.put_template(metacon, fnt, dqf=DQF_FLAGS)
