"""What a run does with files that do not fit their template: parquet part files with
other columns keep every value; a file read with another separator or row tag than it
was written with is refused by name before anything is stored, and stays pending; a
rule naming a column the rows lack fails naming the group's files; pandas' parquet date-times
in nanoseconds land exactly, and one finer than a microsecond is refused."""

import pandas as pd
import pytest

from session_support import query_rows, run_sql

from .batch_support import (attribute, column, create_silver_table, error_reasons, lake_file, land,
                            pending, put_template, run_ids, run_log)
from standins import metaseed

qualityrun = pytest.importorskip("velmora.qualityrun")


def assert_nothing_stored(spark, metacon, t):
    assert spark.table(t.silver_table).count() == 0
    assert not spark.catalog.tableExists(t.bad_row_table)
    for job in run_ids(metacon, t):
        assert error_reasons(metacon, job) == []
        assert [r[0] for r in run_log(metacon, t, job)] == ["start"]
    assert pending(metacon, t) == t.landed


def land_parquet_folder(metacon, lake_root, t, name, parts):
    """A folder of part files, one per frame of `parts`; pending as the folder."""
    path = t.area("Bronze", "success") + f"{t.file_template}/{name}/"
    folder = lake_file(lake_root, path)
    folder.mkdir(parents=True, exist_ok=True)
    for i, frame in enumerate(parts):
        frame.to_parquet(folder / f"part-{i:05d}-{name}.snappy.parquet", index=False)
    tracking = f"land-{t.unique}-{len(t.landed)}"
    metaseed.put_pending_files(metacon, t.fnt_id, [{
        "Tracking_Id": tracking, "To_DL_Layer": path, "File_Id": f"f{len(t.landed)}-{t.unique}",
        "job_run_id": tracking}])
    t.landed.append(path)
    return path


# ------------------------------------------------------------------ parquet columns

@pytest.mark.parametrize("dqf", [True, False])
def test_parquet_parts_with_other_columns_keep_every_value(spark, lake_root, metacon, template, dqf):
    t = template
    put_template(metacon, t, file_type="parquet", dqf=dqf, columns=[column("k", "int", 0)],
                 rules=[attribute("CheckNull", "k")], key_columns="k", data_func="api_1_109")
    create_silver_table(spark, t, "k BIGINT, v STRING")
    land_parquet_folder(metacon, lake_root, t, "day1", [
        pd.DataFrame({"k": [1, 2], "v": ["a", "b"]}),
        pd.DataFrame({"k": [3, 4], "w": ["c", "d"]}),
        pd.DataFrame({"k": [5], "memo": ["m5"]}),
        pd.DataFrame({"k": [6], "memo_text": ["t6"], "v": ["f"]}),
    ])
    # a single parquet file of the same group, with a column of its own
    single = land(metacon, lake_root, t, "extra.parquet", "")
    pd.DataFrame({"k": [7], "z": [1.5]}).to_parquet(lake_file(lake_root, single), index=False)

    t.validator().validate()

    assert pending(metacon, t) == []
    rows = {r.k: r.asDict() for r in spark.table(t.silver_table).collect()}
    assert sorted(rows) == [1, 2, 3, 4, 5, 6, 7]
    got = {k: {c: r[c] for c in ("v", "w", "memo", "memo_text", "z") if r[c] is not None}
           for k, r in rows.items()}
    assert got == {1: {"v": "a"}, 2: {"v": "b"}, 3: {"w": "c"}, 4: {"w": "d"}, 5: {"memo": "m5"},
                   6: {"memo_text": "t6", "v": "f"}, 7: {"z": 1.5}}


def test_parquet_parts_with_other_types_are_refused_naming_the_files(spark, lake_root, metacon,
                                                                    template):
    t = template
    put_template(metacon, t, file_type="parquet", dqf=False, columns=[column("k", "int", 0)],
                 rules=[], key_columns="k", data_func="api_1_109")
    create_silver_table(spark, t, "k BIGINT, v STRING")
    folder = land_parquet_folder(metacon, lake_root, t, "day1", [
        pd.DataFrame({"k": [1], "v": ["a"]}),
        pd.DataFrame({"k": ["two"], "v": ["b"]}),
    ])

    with pytest.raises(Exception) as failure:
        t.validator().validate()

    # the first line says what is wrong and in which files
    assert str(failure.value).startswith("the parquet files of this read give column k other types")
    notes = "\n".join([str(failure.value), *getattr(failure.value, "__notes__", [])])
    assert "give column k other types: bigint in " in notes
    assert f"{folder}part-00000-day1.snappy.parquet" in notes
    assert f"string in dbfs:{folder}part-00001-day1.snappy.parquet" in notes
    assert_nothing_stored(spark, metacon, t)


# ------------------------------------------------------------------ separator and row tag

NAMES = [column("k", "int", 0), column("name", "string", 1)]


@pytest.mark.parametrize("dqf, rules", [(True, [attribute("CheckNull", "k")]), (False, []),
                                        (True, [])])
def test_a_file_of_another_separator_is_refused_naming_what_was_read(spark, lake_root, metacon,
                                                                    template, dqf, rules):
    t = template
    put_template(metacon, t, file_type="txt", dqf=dqf, columns=NAMES, rules=rules, key_columns="k")
    run_sql(metacon, f"update dbo.t_mst_fnt_file_settings set delimiter = ';' where fnt_id = '{t.fnt_id}'")
    create_silver_table(spark, t, "k INT, name STRING")
    landed = land(metacon, lake_root, t, "people.txt", "k|name\n1|Ann\n2|Bob\n")

    with pytest.raises(ValueError) as failure:
        t.validator().validate()

    text = str(failure.value)
    assert text.startswith(f"template '{t.fnt_id}': the txt files {landed} were read into the "
                           "columns 'k|name', none of which is a column of the template ('k', 'name')")
    assert "its files stay pending" in text
    assert_nothing_stored(spark, metacon, t)
    assert spark.table(t.silver_table).columns == ["k", "name"]


def test_a_file_of_another_separator_among_good_ones_is_refused_naming_it(spark, lake_root, metacon,
                                                                         template):
    t = template
    put_template(metacon, t, file_type="csv", dqf=True, columns=NAMES, rules=[attribute("CheckNull", "k")],
                 key_columns="k")
    create_silver_table(spark, t, "k INT, name STRING")
    odd = land(metacon, lake_root, t, "odd.csv", "k;name\n3;Cy\n")
    good = [land(metacon, lake_root, t, "a.csv", "k,name\n1,Ann\n"),
            land(metacon, lake_root, t, "b.csv", "name,k\nBob,2\n")]

    with pytest.raises(ValueError) as failure:
        t.validator().validate()

    first = str(failure.value).splitlines()[0]
    assert first.startswith(f"the header line of {odd} names the columns 'k;name', none of which is a "
                            "column of the template ('k', 'name')")
    assert all(g not in first for g in good)
    assert_nothing_stored(spark, metacon, t)


def test_files_without_a_header_line_are_not_judged_by_their_names(spark, lake_root, metacon,
                                                                  template):
    t = template
    put_template(metacon, t, file_type="csv", dqf=False, columns=NAMES, rules=[], key_columns="k")
    run_sql(metacon, "update dbo.t_mst_fnt_file_settings set is_header_present = false"
                     f" where fnt_id = '{t.fnt_id}'")
    create_silver_table(spark, t, "_c0 INT, _c1 STRING")
    land(metacon, lake_root, t, "people.csv", "1,Ann\n2,Bob\n")

    t.validator().validate()

    assert pending(metacon, t) == []
    assert sorted(tuple(r) for r in spark.table(t.silver_table).select("_c0", "_c1").collect()) == \
        [(1, "Ann"), (2, "Bob")]


def put_booking_template(metacon, t, dqf, rules):
    put_template(metacon, t, file_type="xml", dqf=dqf, columns=NAMES, rules=rules, key_columns="k")
    run_sql(metacon, "update dbo.t_mst_fnt_file_settings set xmlroottag = 'Bookings',"
                     f" xmldetailstag = 'Booking' where fnt_id = '{t.fnt_id}'")


GOOD_XML = "<Bookings><Booking><k>1</k><name>Ann</name></Booking></Bookings>"
WRONG_XML = ('<?xml version="1.0"?>\n<!-- exported --><Bookings>\n'
             "  <booking><k>2</k><name>Bob</name></booking>\n</Bookings>\n")


@pytest.mark.parametrize("dqf, rules, with_good_file", [
    (False, [], False),
    (True, [], False),
    (True, [attribute("CheckNull", "name")], False),
    (True, [attribute("CheckNull", "name")], True),
    (False, [], True),
])
def test_an_xml_file_whose_rows_bear_another_tag_is_refused(spark, lake_root, metacon, template,
                                                           dqf, rules, with_good_file):
    t = template
    put_booking_template(metacon, t, dqf, rules)
    create_silver_table(spark, t, "k INT, name STRING")
    if with_good_file:
        land(metacon, lake_root, t, "good.xml", GOOD_XML)
    wrong = land(metacon, lake_root, t, "wrong.xml", WRONG_XML)

    with pytest.raises(ValueError) as failure:
        t.validator().validate()

    text = str(failure.value)
    assert text.startswith(f"template '{t.fnt_id}': the XML file {wrong} gave no row: its root "
                           "element <Bookings> holds elements (the first is <booking>), none of "
                           "which bears the row tag 'Booking' (xmldetailstag)")
    assert "the template's columns are 'k', 'name'" in text
    assert_nothing_stored(spark, metacon, t)


@pytest.mark.parametrize("empty", ["<Bookings/>", "<Bookings></Bookings>",
                                   '<?xml version="1.0"?>\n<Bookings>\n  <!-- <booking/> -->\n</Bookings>'])
def test_an_xml_file_holding_its_root_alone_is_an_empty_file(spark, lake_root, metacon, template,
                                                            empty):
    t = template
    put_booking_template(metacon, t, True, [attribute("CheckNull", "name")])
    create_silver_table(spark, t, "k INT, name STRING")
    land(metacon, lake_root, t, "good.xml", GOOD_XML)
    land(metacon, lake_root, t, "empty.xml", empty)

    t.validator().validate()

    assert pending(metacon, t) == []
    assert [tuple(r) for r in spark.table(t.silver_table).select("k", "name").collect()] == [(1, "Ann")]


def test_a_rule_naming_a_column_the_rows_lack_names_the_files(spark, lake_root, metacon, template):
    # Files without a header line are read by position: their columns are not the
    # template's (a template column that files with a header lack is a column of nulls,
    # see below).
    t = template
    put_template(metacon, t, file_type="csv", dqf=True,
                 columns=[column("k", "int", 0), column("name", "string", 0)],
                 rules=[attribute("CheckNull", "name")], key_columns="k")
    run_sql(metacon, "update dbo.t_mst_fnt_file_settings set is_header_present = false"
                     f" where fnt_id = '{t.fnt_id}'")
    create_silver_table(spark, t, "k INT, name STRING")
    landed = land(metacon, lake_root, t, "people.csv", "1,Ann\n")

    with pytest.raises(Exception) as failure:
        t.validator().validate()

    notes = getattr(failure.value, "__notes__", [])
    assert (f"a rule names a column that the rows read from the group's files ({landed}) do not "
            "have; they have the columns '_c0', '_c1'") in notes
    assert pending(metacon, t) == t.landed


# ------------------------------------------------------------------ fields no record holds

NOTES = [column("k", "int", 0), column("name", "string", 1), column("note", "string", 0)]


def file_info(metacon, path):
    return query_rows(metacon, "select file_name, row_cnt::text from dbo.t_file_info where to_dl_layer = ?", path)


# A day whose records all lack a field of the template (an XML element, a JSON key), and
# an XML file holding its root alone, landed alone: the field is a column of nulls, with
# or without a rule naming it, and the run completes.
DAYS = {
    "xml": "<Bookings><Booking><k>1</k><name>Ann</name></Booking>"
           "<Booking><k>2</k><name>Bob</name></Booking></Bookings>",
    "json": '[{"k": 1, "name": "Ann"}, {"k": 2, "name": "Bob"}]',
    "xml-root-alone": "<Bookings></Bookings>",
}


@pytest.mark.parametrize("day, rules", [
    ("xml", []), ("xml", [attribute("CheckNull", "note")]),
    ("json", []), ("json", [attribute("CheckNull", "note")]),
    ("xml-root-alone", [attribute("CheckNull", "note")]),
], ids=["xml", "xml-rule", "json", "json-rule", "xml-root-alone-rule"])
def test_a_field_no_record_holds_is_a_column_of_nulls(spark, lake_root, metacon, template, day, rules, capsys):
    t = template
    file_type = day.split("-")[0]
    put_template(metacon, t, file_type=file_type, dqf=bool(rules), columns=NOTES, rules=rules,
                 key_columns="k",
                 data_func="jsondata_96" if file_type == "json" else None)
    if file_type == "xml":
        run_sql(metacon, "update dbo.t_mst_fnt_file_settings set xmlroottag = 'Bookings',"
                         f" xmldetailstag = 'Booking' where fnt_id = '{t.fnt_id}'")
    create_silver_table(spark, t, "k INT, name STRING, note STRING")
    landed = land(metacon, lake_root, t, f"day2.{file_type}", DAYS[day])

    capsys.readouterr()
    t.validator().validate()

    # The run says which template columns no file held.
    held = "'note'" if day != "xml-root-alone" else "'k', 'name', 'note'"
    assert (f"template '{t.fnt_id}': no file of the group (1 pending file) holds the template columns {held}, "
            "read as null in every row\n") in capsys.readouterr().out
    assert pending(metacon, t) == []
    stored = sorted(tuple(r) for r in spark.table(t.silver_table).select("k", "name", "note").collect())
    if day == "xml-root-alone":
        assert stored == []
        # an empty file is recorded with its name and 0 rows
        assert file_info(metacon, landed) == [("day2.xml", "0")]
    elif rules:
        # the rule finds the note missing in every row
        assert stored == []
        assert sorted(r.k for r in spark.table(t.bad_row_table).collect()) == ["1", "2"]
    else:
        assert stored == [(1, "Ann", None), (2, "Bob", None)]
        assert file_info(metacon, landed) == [(f"day2.{file_type}", "2")]


def test_a_misspelled_csv_header_completes_and_says_so(spark, lake_root, metacon, template, capsys):
    # `nmae` for `name`: the name is null in every row and the MERGE leaves `nmae` out;
    # the run's output names both. A second file holding every column is silent.
    t = template
    put_template(metacon, t, file_type="csv", dqf=False,
                 columns=[column("k", "int", 0), column("name", "string", 1), column("city", "string", 1)],
                 rules=[], load_type="merge", key_columns="k")
    create_silver_table(spark, t, "k INT, name STRING, city STRING, "
                                  "start_date TIMESTAMP, end_date TIMESTAMP, current_status INT")
    land(metacon, lake_root, t, "a.csv", "k,nmae,city\n1,Ann,Oslo\n2,Bob,Rome\n")
    land(metacon, lake_root, t, "b.csv", "k,nmae,city,note\n3,Cy,Nice,x\n")

    capsys.readouterr()
    t.validator().validate()

    out = capsys.readouterr().out
    assert (f"template '{t.fnt_id}': no file of the group (2 pending files) holds the template columns 'name', read as "
            "null in every row; the files hold the columns 'nmae', 'note', which the template does not name\n") in out
    assert pending(metacon, t) == []
    stored = sorted(tuple(r) for r in spark.table(t.silver_table).select("k", "name", "city").collect())
    assert stored == [(1, None, "Oslo"), (2, None, "Rome"), (3, None, "Nice")]

    # Files holding every template column: no such line.
    land(metacon, lake_root, t, "c.csv", "k,name,city,note\n4,Di,Bern,y\n")
    t.validator().validate()
    assert "no file of the group" not in capsys.readouterr().out
    assert spark.table(t.silver_table).where("k = 4").select("name").first()[0] == "Di"


# A misspelled field in the files of a reader that takes names from the file itself (a
# JSON key, an XML element, a parquet column): the line names it, as for a csv header.
MISSPELLED = {
    "json": '[{"k": 1, "nmae": "Ann"}, {"k": 2, "nmae": "Bob"}]',
    "xml": "<Bookings><Booking><k>1</k><nmae>Ann</nmae></Booking>"
           "<Booking><k>2</k><nmae>Bob</nmae></Booking></Bookings>",
    "parquet": pd.DataFrame({"k": [1, 2], "nmae": ["Ann", "Bob"]}),
}


@pytest.mark.parametrize("file_type", list(MISSPELLED))
def test_a_misspelled_field_is_named_for_every_reader(spark, lake_root, metacon, template, file_type, capsys):
    t = template
    put_template(metacon, t, file_type=file_type, dqf=False, columns=NOTES[:2], rules=[], key_columns="k",
                 data_func={"json": "jsondata_96", "parquet": "api_1_109"}.get(file_type))
    if file_type == "xml":
        run_sql(metacon, "update dbo.t_mst_fnt_file_settings set xmlroottag = 'Bookings',"
                         f" xmldetailstag = 'Booking' where fnt_id = '{t.fnt_id}'")
    create_silver_table(spark, t, "k BIGINT, name STRING")
    content = MISSPELLED[file_type]
    landed = land(metacon, lake_root, t, f"day3.{file_type}", "" if file_type == "parquet" else content)
    if file_type == "parquet":
        content.to_parquet(lake_file(lake_root, landed), index=False)

    capsys.readouterr()
    t.validator().validate()

    assert (f"template '{t.fnt_id}': no file of the group (1 pending file) holds the template columns 'name', "
            "read as null in every row; the files hold the columns 'nmae', which the template does not name\n"
            ) in capsys.readouterr().out
    assert pending(metacon, t) == []
    assert sorted(tuple(r) for r in spark.table(t.silver_table).select("k", "name").collect()) == [(1, None), (2, None)]


# ------------------------------------------------------------------ leading zeros

CODES = [column("k", "int", 0), column("postcode", "string", 1), column("phone", "string", 0),
         column("qty", "int", 1, Expected_startrange="0", Expected_endrange="10")]
CODE_RULES = [attribute("CheckNull", "phone"), attribute("check_value_range", "qty")]
# (k, postcode, phone, qty) as landed; row 3 has no phone, row 4 a quantity out of range
CODE_ROWS = [("1", "01067", "0049301", "007"), ("2", "10115", "030", "2"),
             ("3", "00501", "", "1"), ("4", "99999", "0711", "011")]


def codes_file(file_type):
    if file_type == "xml":
        return "<rows>" + "".join(
            f"<row><k>{k}</k><postcode>{p}</postcode>" + (f"<phone>{ph}</phone>" if ph else "") +
            f"<qty>{q}</qty></row>" for k, p, ph, q in CODE_ROWS) + "</rows>"
    sep = "\t" if file_type == "txt" else ","
    return sep.join(["k", "postcode", "phone", "qty"]) + "\n" + "".join(
        sep.join(r) + "\n" for r in CODE_ROWS)


@pytest.mark.parametrize("file_type", ["csv", "txt", "xml"])
def test_text_columns_of_the_silver_table_keep_leading_zeros(spark, lake_root, metacon, template,
                                                            file_type):
    t = template
    put_template(metacon, t, file_type=file_type, dqf=True, columns=CODES, rules=CODE_RULES,
                 key_columns="k")
    if file_type == "txt":
        run_sql(metacon, "update dbo.t_mst_fnt_file_settings set delimiter = '\\t'"
                         f" where fnt_id = '{t.fnt_id}'")
    if file_type == "xml":
        run_sql(metacon, "update dbo.t_mst_fnt_file_settings set xmlroottag = 'rows',"
                         f" xmldetailstag = 'row' where fnt_id = '{t.fnt_id}'")
    create_silver_table(spark, t, "k INT, postcode STRING, phone STRING, qty INT")
    land(metacon, lake_root, t, f"codes.{file_type}", codes_file(file_type))

    t.validator().validate()

    assert pending(metacon, t) == []
    # text columns hold the characters landed; the number column loads as before
    good = sorted(tuple(r) for r in spark.table(t.silver_table).select("k", "postcode", "phone", "qty").collect())
    assert good == [(1, "01067", "0049301", 7), (2, "10115", "030", 2)]
    bad = sorted((r.k, r.postcode) for r in spark.table(t.bad_row_table).collect())
    assert bad == [("3", "00501"), ("4", "99999")]


# ------------------------------------------------------------------ numbers for times

def test_epoch_milliseconds_for_a_timestamp_column_end_the_run_unstored(spark, lake_root, metacon,
                                                                        template):
    # pandas writes date-times to JSON as epoch milliseconds; a number would be stored as
    # that many seconds (the year 44972). With the Datatype rule on, the rows keep their
    # own types, so the load refuses the group.
    t = template
    put_template(metacon, t, file_type="json", dqf=True,
                 columns=[column("flight", "int", 0), column("time_hour", "timestamp", 1)],
                 rules=[attribute("Datatype", "time_hour"), attribute("CheckNull", "flight")],
                 key_columns="flight", data_func="jsondata_96")
    create_silver_table(spark, t, "flight INT, time_hour TIMESTAMP")
    frame = pd.DataFrame({"flight": [1, 2], "time_hour": pd.to_datetime(["2013-01-01 05:00", "2013-01-01 06:00"])})
    land(metacon, lake_root, t, "flights.json", frame.to_json(orient="records", lines=True))

    with pytest.raises(TypeError) as failure:
        t.validator().validate()

    assert str(failure.value).splitlines()[0] == (
        f"table {t.silver_table}: column 'time_hour' of the rows is bigint, which cannot be stored "
        "in the table's column 'time_hour' of type timestamp")
    assert spark.table(t.silver_table).count() == 0
    assert not spark.catalog.tableExists(t.bad_row_table)
    assert pending(metacon, t) == t.landed


# ------------------------------------------------------------------ date-times in nanoseconds

# pandas' default parquet: date-times in nanoseconds, naive and zoned (and a missing one).
NANOS = pd.DataFrame({"k": [1, 2, 3], "naive": pd.to_datetime(
    ["2024-03-31 02:30:00.123456", None, "1969-12-31 23:59:59"], format="ISO8601")})
NANOS["zoned"] = NANOS["naive"].dt.tz_localize("UTC").dt.tz_convert("Europe/Berlin")


@pytest.mark.parametrize("finer", [False, True], ids=["whole microseconds", "finer than a microsecond"])
def test_pandas_date_times_land_exactly_or_are_refused(spark, lake_root, metacon, template, finer):
    t = template
    put_template(metacon, t, file_type="parquet", dqf=False, columns=[column("k", "int", 0)],
                 rules=[], key_columns="k", data_func="api_1_109")
    create_silver_table(spark, t, "k BIGINT, naive TIMESTAMP, zoned TIMESTAMP")
    frame = NANOS.assign(zoned=NANOS["zoned"] + pd.Timedelta(nanoseconds=1)) if finer else NANOS
    path = land(metacon, lake_root, t, "times.parquet", "")
    frame.to_parquet(lake_file(lake_root, path), index=False)

    if finer:
        with pytest.raises(ValueError, match=f"^template '{t.fnt_id}': date-times finer than a microsecond") as failure:
            t.validator().validate()
        assert f"{path}: column zoned (2 values, the first 1969-12-31 23:59:59.000000001 UTC)" in str(failure.value)
        assert_nothing_stored(spark, metacon, t)
        return
    t.validator().validate()
    assert pending(metacon, t) == []
    stored = spark.table(t.silver_table).selectExpr("k", "CAST(naive AS STRING)", "CAST(zoned AS STRING)")
    # A naive time is stored as that time of day, a zoned one as that instant (shown in
    # the session's time zone).
    zone = spark.conf.get("spark.sql.session.timeZone")
    shown = [None if pd.isna(v) else v.strftime("%Y-%m-%d %H:%M:%S") + (f".{v.microsecond:06d}" if v.microsecond
                                                                         else "")
             for v in NANOS["zoned"].dt.tz_convert(zone)]
    assert sorted(map(tuple, stored.collect())) == [
        (1, "2024-03-31 02:30:00.123456", shown[0]), (2, None, None), (3, "1969-12-31 23:59:59", shown[2])]
