"""Landed csv and txt files, each read the way its quotes are written: backslash-escaped
quotes whatever follows them, RFC 4180 files exactly, records with more fields than the
header line refused by file and line, and bytes that are not text refused before any
read, without their content in the failure."""

import csv
import io
import random
import re

import pytest

from intake_support import CountReader, RecordingWriter, config, rows_of
from velmora.batchintake import masterdata as earlier_masterdata
from velmora.batchintake2 import masterdata
from velmora.delimfeed import csvtxtdatareader


def read_group(spark, files, earlier, **settings):
    cfg = config("77", settings.pop("file_type", "csv"), **settings)
    if earlier:
        return earlier_masterdata(RecordingWriter(), CountReader(), "job", "t", cfg, files, "False", spark,
                                  "mover").fn_readFiles()
    return masterdata(RecordingWriter(), CountReader(), "job-1", "t-1", cfg, files, "False", spark, "mover",
                      "job-1-77").fn_readFiles()


def escaped(value):
    """A value quoted the way a writer escaping quotes with a backslash writes it."""
    return '"' + value.replace('"', '\\"') + '"'


# Values whose escaped quote is followed by each kind of character: the separator, a
# blank, a letter, a line end, the closing quote; each landed alone in a file of its
# own, so no other value of the file decides how it reads.
AFTER_ESCAPED_QUOTE = {
    "separator": "24\", wide",
    "blank": "Thigpen sign 24\" x 36\", white",
    "letter": "5\"x7",
    "line end": "say \"\nbye",
    "closing quote": "24\"",
    "quoted word": "a \"b\" c",
    "separator at the end": "x\",",
}


@pytest.mark.parametrize("sep", [",", "\t"], ids=["comma", "tab"])
@pytest.mark.parametrize("kind", list(AFTER_ESCAPED_QUOTE))
def test_backslash_escaped_quotes_read_whatever_follows_them(spark, landing, kind, sep):
    value = AFTER_ESCAPED_QUOTE[kind].replace(",", sep)
    text = sep.join(["id", "v", "after"]) + "\n" + \
        f"0{sep}{escaped(value)}{sep}end\n1{sep}plain{sep}end\n2{sep}{escaped('q')}{sep}end\n"
    rfc = io.StringIO()
    csv.writer(rfc, delimiter=sep).writerows([["id", "v", "after"], [3, value, "end"], [4, 'C:\\dir\\', "end"]])
    alone = landing.land("alone.csv", text)
    other = landing.land("rfc.csv", rfc.getvalue())

    reader = csvtxtdatareader(True, sep, spark)
    assert rows_of(reader.fn_readcsv_txt(alone)) == [(0, value, "end"), (1, "plain", "end"), (2, "q", "end")]
    # Beside a file of the other kind, each reads its own way.
    both = reader.fn_readcsv_txt([other, alone])
    assert rows_of(both) == sorted([(0, value, "end"), (1, "plain", "end"), (2, "q", "end"),
                                    (3, value, "end"), (4, "C:\\dir\\", "end")], key=repr)


@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
def test_a_file_of_escaped_inch_marks_loads_through_the_intake(spark, landing, earlier):
    names = [f"Sign {n}: {n}\" x {2 * n}\", white" for n in range(1, 200)]
    text = "id,name\n" + "".join(f'"{n}",{escaped(name)}\n' for n, name in enumerate(names))
    path = landing.land("airports.csv", text)
    df = read_group(spark, [["f", path]], earlier)
    assert rows_of(df, "id", "name") == sorted(enumerate(names), key=repr)


def test_many_files_of_both_kinds_read_each_its_own_way(spark, landing):
    rng = random.Random(7)
    expected, paths = [], []
    for n in range(40):
        value = rng.choice(list(AFTER_ESCAPED_QUOTE.values()) + ['"', '""', "a,b", "C:\\x\\", "x\\\"y"])
        if n % 4 == 0 and "\\" not in value:
            text = f"id,v\n{n},{escaped(value)}\n"
        else:
            out = io.StringIO()
            csv.writer(out, quoting=csv.QUOTE_ALL if n % 2 else csv.QUOTE_MINIMAL).writerows(
                [["id", "v"], [n, value]])
            text = out.getvalue()
        paths.append(landing.land(f"f{n:02}.csv", text))
        expected.append((n, value))
    df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt(paths)
    assert rows_of(df) == sorted(expected, key=repr)


# Files that both readings take whole, into as many records, but with other values: by
# doubled quotes the text would end inside a quoted value that no writer leaves open, so
# backslash escapes are taken; an RFC 4180 file whose values end in a backslash closes
# every value by doubled quotes and keeps reading that way.
ENDS_IN_QUOTES = [
    ("escaped quote before the closing quote, last line", 'id,v,w\n1,m,"x\\""\n', [(1, "m", 'x"')]),
    ("escaped quote and separator, then a value", 'id,v,w\n1,"x\\",",z\n', [(1, 'x",', "z")]),
    ("escaped quote before the closing quote, first row", 'id,v\n"abc\\"",1\nx,2\n', [('abc"', 1), ("x", 2)]),
    ("a lone escaped quote", 'id,v\n1,"\\""\n2,x\n', [(1, '"'), (2, "x")]),
    ("rfc: a backslash at the end of a value", 'id,v\n1,"C:\\dir\\"\n', [(1, "C:\\dir\\")]),
    ("rfc: a backslash before a separator", 'id,v,w\n1,"a\\",b\n', [(1, "a\\", "b")]),
    ("rfc: a backslash before a doubled quote", 'id,v\n1,"a\\"""\n', [(1, 'a\\"')]),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in ENDS_IN_QUOTES], ids=[c[0] for c in ENDS_IN_QUOTES])
def test_a_file_read_whole_both_ways_is_read_the_way_that_closes_its_quotes(spark, landing, text, expected):
    path = landing.land("ends.csv", text)
    reader = csvtxtdatareader(True, ",", spark)
    assert rows_of(reader.fn_readcsv_txt(path)) == sorted(expected, key=repr)
    # Beside a plain file, it reads the same way.
    plain = landing.land("plain.csv", text.split("\n", 1)[0] + "\n" + ",".join(["9"] * len(expected[0])) + "\n")
    both = rows_of(reader.fn_readcsv_txt([plain, path]))
    assert [r for r in both if r != tuple(9 if isinstance(v, int) else "9" for v in expected[0])] == \
        sorted(expected, key=repr)


# Files that both readings take whole, where one of them leaves a quote in a value that
# does not begin with one (the rest of a quoted value, as ` end"`) or ends inside a
# quoted value: the other is taken. Spark's own writer escapes the quote at the end of
# `x"` with a backslash; read with doubled quotes, that value runs on into the next
# record and leaves the next quoted value's tail unquoted.
LEAVES_A_QUOTE = [
    ("spark writer: the next value begins with the separator",
     'k,a,b\n1,"x\\"",y\n2,q,", end"\n', [(1, 'x"', "y"), (2, "q", ", end")]),
    ("spark writer: the next value begins with a line break",
     'k,a,b\n1,"x\\"",y\n2,q,"\nstarts on a new line"\n', [(1, 'x"', "y"), (2, "q", "\nstarts on a new line")]),
    ("spark writer: an escaped quote at the end of two values",
     'k,a,b\n1,"x\\"",y\n2,"z\\"",w\n3,q,"r, s"\n', [(1, 'x"', "y"), (2, 'z"', "w"), (3, "q", "r, s")]),
    ("rfc: a value ending in a backslash, another value quoted",
     'k,a,b\n1,"C:\\dir\\",x\n2,"a, b",c\n', [(1, "C:\\dir\\", "x"), (2, "a, b", "c")]),
]


@pytest.mark.parametrize("sep", [",", "\t"], ids=["comma", "tab"])
@pytest.mark.parametrize("text, expected", [c[1:] for c in LEAVES_A_QUOTE], ids=[c[0] for c in LEAVES_A_QUOTE])
def test_a_reading_that_leaves_a_quote_in_an_unquoted_value_is_not_taken(spark, landing, text, expected, sep):
    text = text.replace(",", sep)
    expected = [tuple(v.replace(",", sep) if isinstance(v, str) else v for v in row) for row in expected]
    path = landing.land("leaves.csv", text)
    reader = csvtxtdatareader(True, sep, spark)
    assert rows_of(reader.fn_readcsv_txt(path)) == sorted(expected, key=repr)
    # Beside a plain file, it reads the same way.
    plain = landing.land("plain.csv", sep.join(["k", "a", "b"]) + "\n" + sep.join(["9", "p", "p"]) + "\n")
    both = rows_of(reader.fn_readcsv_txt([plain, path]))
    assert both == sorted(expected + [(9, "p", "p")], key=repr)


# ------------------------------------------------------------------ more fields than the header

WIDER_RECORDS = [
    # An unquoted comma in a value: one field more than the header line.
    (True, {"a.csv": "id,customer,day,amount,n\n0,Ng,2024-03-01,1.00,1\n1,Smith, John,2024-03-01,250.00,1\n"},
     r"a\.csv \(line 3: more than the 5 fields of its header line\)"),
    # The same in a file whose quotes are escaped with a backslash.
    (True, {"b.csv": 'id,v\n0,"a \\"q\\""\n1,"x",y\n'}, r"b\.csv \(line 3: more than the 2 fields"),
    # Without a header line, the first line gives the number of fields.
    (False, {"c.csv": "1,a\n2,b,c\n"}, r"c\.csv \(line 2: more than the 2 fields of its first line\)"),
    # An RFC 4180 value ending in a backslash, then a wider record: backslash escapes
    # would take the file whole only by running that value on to the end of the text.
    (True, {"e.csv": 'k,a,b\n1,"C:\\dir\\",x\n2,Smith, John,z\n'},
     r"e\.csv \(line 3: more than the 3 fields of its header line\)"),
    # A backslash-escaped quote before a separator, which doubled quotes read as a closing
    # quote and a wider record; the wider record of the file is further down.
    (True, {"f.csv": 'k,a\n1,"x\\",y"\n2,b\n3,"c\\"",d\n4,e\n'},
     r"f\.csv \(line 4: more than the 2 fields of its header line\)"),
    # (A second file whose header line names a column more than the group's is read by
    # its own header, the column kept: test_intake_csv_headers.)
]


# The earlier intake reads each file alone: a group's columns are not its concern.
@pytest.mark.parametrize("earlier, header, files, refused",
                         [(False, *case) for case in WIDER_RECORDS] +
                         [(True, *case) for case in WIDER_RECORDS if len(case[1]) == 1])
def test_a_record_with_more_fields_than_the_header_is_refused_by_file_and_line(spark, landing, header, files,
                                                                                refused, earlier):
    landed = [[name, landing.land(name, text)] for name, text in files.items()]
    with pytest.raises(ValueError, match="more fields than the") as info:
        read_group(spark, landed, earlier, is_header_present=header)
    assert re.search(refused, str(info.value)), str(info.value)


def test_a_reading_that_cuts_a_quoted_line_break_is_no_reason_to_refuse(spark, landing):
    # Without a header line, backslash escapes would end the first record at the line
    # break inside `"""\n"""` and find the next one wider; both readings close their
    # quotes, and doubled quotes take every record.
    path = landing.land("cut.txt", '"""\n"""\tm\tz\np\tq\tr\n')
    df = csvtxtdatareader(False, "\\t", spark).fn_readcsv_txt(path)
    assert rows_of(df) == [('"\n"', "m", "z"), ("p", "q", "r")]


def test_a_record_with_fewer_fields_still_reads_with_nulls(spark, landing):
    path = landing.land("short.csv", "id,v,w\n1,a,b\n2,c\n")
    df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt(path)
    assert rows_of(df) == [(1, "a", "b"), (2, "c", None)]


# ------------------------------------------------------------------ bytes that are not text

@pytest.mark.parametrize("encoding", ["utf-16-le", "utf-16-be"])
def test_utf16_text_without_a_byte_order_mark_is_refused_by_the_reader(spark, landing, encoding):
    good = landing.land("good.csv", "id,v\n1,a\n")
    wide = landing.land("wide.csv", "id,v\n1,x\n2,y\n".encode(encoding))
    reader = csvtxtdatareader(True, ",", spark)
    with pytest.raises(ValueError, match=r"text that is not UTF-8 .* in .*wide\.csv \(\d+ lines?\)"):
        reader.fn_readcsv_txt([good, wide])
    # A NUL in a value of a UTF-8 file is no sign of UTF-16: the file reads.
    nul = landing.land("nul.csv", "id,v\n1,a\0b\n2,c\n")
    assert rows_of(reader.fn_readcsv_txt(nul)) == [(1, "a\0b"), (2, "c")]


@pytest.mark.parametrize("earlier", [False, True], ids=["batchintake2", "batchintake"])
def test_a_binary_file_named_csv_is_refused_as_not_utf8_without_its_bytes(spark, landing, earlier):
    noise = random.Random(3).randbytes(64 * 1024)
    good = landing.land("good.csv", "id,v\n1,a\n")
    blob = landing.land("blob.csv", noise)
    with pytest.raises(ValueError, match=r"text that is not UTF-8 \(bytes that do not decode\) in .*blob\.csv "
                                         r"\(\d+ lines?\)") as info:
        read_group(spark, [["g", good], ["b", blob]] if not earlier else [["b", blob]], earlier)
    text = " ".join([str(info.value), *getattr(info.value, "__notes__", [])])
    assert len(text) < 1000
    assert "template 77" in text


# ------------------------------------------------------------------ columns kept as landed text

POST_CODES = ["01067", "0049301", "007"]


@pytest.mark.parametrize("kind", ["plain", "backslash", "both kinds"])
@pytest.mark.parametrize("sep, file_type", [(",", "csv"), ("\t", "txt")], ids=["csv", "txt"])
def test_columns_named_as_text_columns_keep_their_characters(spark, landing, sep, file_type, kind):
    rows = [(n, code, f"{n}.5") for n, code in enumerate(POST_CODES)]
    lines = [sep.join(["id", "postcode", "amount"])] + [sep.join(map(str, r)) for r in rows]
    if kind != "plain":
        # A backslash-escaped quote makes the file read with backslash escapes.
        lines.append(sep.join(["9", "0100", '"say \\"hi\\""']))
    path = landing.land(f"codes.{file_type}", "\n".join(lines) + "\n")
    paths = [path]
    if kind == "both kinds":
        paths.append(landing.land(f"rfc.{file_type}", sep.join(["id", "postcode", "amount"]) + "\n" +
                                  sep.join(["8", "0200", '"C:\\dir\\"']) + "\n"))
    delimiter = "\\t" if sep == "\t" else sep

    reader = csvtxtdatareader(True, delimiter, spark)
    inferred = reader.fn_readcsv_txt(paths)
    assert dict(inferred.dtypes)["postcode"] == "int"
    if kind == "plain":
        assert sorted(r["postcode"] for r in inferred.collect()) == [7, 1067, 49301]

    for given in (["PostCode"], ["POSTCODE", "no such column"]):
        reader.text_columns = given
        df = reader.fn_readcsv_txt(paths)
        types = dict(df.dtypes)
        assert types["postcode"] == "string"
        assert types["id"] == "int"
        expected = POST_CODES + (["0100"] if kind != "plain" else []) + (["0200"] if kind == "both kinds" else [])
        assert sorted(r["postcode"] for r in df.collect()) == sorted(expected)
        if kind == "both kinds":
            assert "C:\\dir\\" in [r["amount"] for r in df.collect()]

    for nothing in (None, []):
        reader.text_columns = nothing
        assert dict(reader.fn_readcsv_txt(paths).dtypes)["postcode"] == "int"


@pytest.mark.parametrize("given", ["postcode", 5, ["postcode", 5]])
def test_text_columns_that_are_not_a_list_of_names_are_refused(spark, landing, given):
    path = landing.land("codes.csv", "id,postcode\n1,01067\n")
    reader = csvtxtdatareader(True, ",", spark)
    reader.text_columns = given
    with pytest.raises(TypeError, match="text_columns"):
        reader.fn_readcsv_txt(path)
