"""Landed csv and txt files whose lines end in CR, CR LF or LF, read with the line ends of
their values as they stand: a line break inside a quoted value is never taken for the
file's line end, nor changed into another one."""

import csv
import io
import random

import pytest
from pyspark.sql import functions as F

from intake_support import rows_of
from velmora.delimfeed import csvtxtdatareader


def source_files(df):
    return sorted({r[0].removeprefix("dbfs:") for r in df.select(F.input_file_name()).collect()})


# (name, landed bytes, header, separator, rows expected)
LINE_ENDS = [
    ("CR file, CR LF in a value",
     b'id,v\r1,"x\r\ny"\r2,"p\rq"\r3,"m\nn"\r', True, ",",
     [(1, "x\r\ny"), (2, "p\rq"), (3, "m\nn")]),
    ("CR file, LF in an unquoted value",
     b'id,v\r1,x\ny\r2,q\r', True, ",",
     [(1, "x\ny"), (2, "q")]),
    ("CR file, LF in an unquoted value of its first record",
     b'1,"q",x\n\r2,"r",y\r3,"s",z\r', False, ",",
     [(1, "q", "x\n"), (2, "r", "y"), (3, "s", "z")]),
    ("LF file, CR in an unquoted value of its first record",
     b'1,a\rb\n2,c\n3,d\n', False, ",",
     [(1, "a\rb"), (2, "c"), (3, "d")]),
    ("LF file, backslash-escaped quote before a CR LF in a value",
     b'a,b,c\n"x\\"\r\ny",m,z', True, ",",
     [('x"\r\ny', "m", "z")]),
    ("CR LF file, quoted values holding a CR or an LF at the start of lines",
     b'c0;c1\r\n"a\rb";"1"\r\n"\n";"2"\r\n', True, ";",
     [("\n", 2), ("a\rb", 1)]),
    ("CR LF file, a quoted LF between doubled quotes first",
     b'c0|c1\r\n"""\n"""|x\r\n"line1\r\nline2"|y\r\n', True, "|",
     [('"\n"', "x"), ("line1\r\nline2", "y")]),
    ("CR LF file of one column, quoted values holding a CR",
     b'c0\r\n"x""y"\r\n"a\rb"\r\n""""\r\n"y\r"\r\n', True, ",",
     [('"',), ("a\rb",), ('x"y',), ("y\r",)]),
    ("CR file without a last line end",
     b'id,v\r1,"x\r\ny"', True, ",",
     [(1, "x\r\ny")]),
    ("CR LF file, CR LF in a value",
     b'id,v\r\n1,"x\r\ny"\r\n2,"p\rq"\r\n3,"m\nn"\r\n', True, ",",
     [(1, "x\r\ny"), (2, "p\rq"), (3, "m\nn")]),
    ("CR LF file, no other line break",
     b'id,v\r\n1,"x\r\ny"\r\n2,z\r\n', True, ",",
     [(1, "x\r\ny"), (2, "z")]),
    ("LF file, first line break a CR LF inside a quoted value",
     b'"a\r\nb",c\n1,x\n2,y\n', False, ",",
     [("1", "x"), ("2", "y"), ("a\r\nb", "c")]),
    ("LF file, first line break a CR inside a quoted value",
     b'id,v\n1,"x\ry"\n2,z\n', True, ",",
     [(1, "x\ry"), (2, "z")]),
    ("CR LF file, first line break an LF inside a quoted value",
     b'id,v\r\n1,"x\ny"\r\n2,z\r\n', True, ",",
     [(1, "x\ny"), (2, "z")]),
    ("CR file, first line break a CR LF inside a quoted header",
     b'"i\r\nd"\tv\r1\t"""q"""\r2\tw\r', True, "\\t",
     [(1, '"q"'), (2, "w")]),
    ("CR file, backslash-escaped quotes",
     b'id,v\r1,"x\\"\r\ny"\r2,"say \\"hi\\""\r', True, ",",
     [(1, 'x"\r\ny'), (2, 'say "hi"')]),
    ("CR file, doubled quotes beside a backslash",
     b'id,v\r1,"C:\\dir\\"\r2,"a ""b""\r\nc"\r', True, ",",
     [(1, "C:\\dir\\"), (2, 'a "b"\r\nc')]),
]


@pytest.mark.parametrize("text, header, sep, expected", [c[1:] for c in LINE_ENDS], ids=[c[0] for c in LINE_ENDS])
def test_line_breaks_inside_values_come_back_as_they_stood(spark, landing, text, header, sep, expected):
    path = landing.land("ends.csv", text)
    df = csvtxtdatareader(header, sep, spark).fn_readcsv_txt(path)
    assert rows_of(df) == expected


def written(rows, terminator, quoting):
    out = io.StringIO()
    csv.writer(out, lineterminator=terminator, quoting=quoting).writerows(rows)
    return out.getvalue()


@pytest.mark.parametrize("quoting, files", [(csv.QUOTE_MINIMAL, 6), (csv.QUOTE_ALL, 6), (csv.QUOTE_NONNUMERIC, 6),
                                            (csv.QUOTE_MINIMAL, 40)],
                         ids=["minimal", "all", "nonnumeric", "many files"])
def test_files_of_every_line_end_read_together_each_exactly(spark, landing, quoting, files):
    rng = random.Random(quoting * 100 + files)
    pieces = ["a", "b c", "\r\n", "\r", "\n", '"', ",", "x\\", "é"]
    expected, paths = [], []
    for n in range(files):
        terminator = ["\r", "\r\n", "\n"][n % 3]
        rows = []
        for k in range(5):
            value = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 6)))
            rows.append([n * 10 + k, value])
        expected += [tuple(r) for r in rows]
        paths.append(landing.land(f"f{n}.csv", written([["id", "v"]] + rows, terminator, quoting)))
    df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt(paths)
    assert dict(df.dtypes)["id"] in ("int", "double")
    assert sorted((int(r.id), r.v) for r in df.collect()) == sorted(expected)
    # Each row still names the file it came from.
    assert source_files(df) == sorted(paths)
    for path in paths:
        n = int(path.rsplit("/f", 1)[1].split(".")[0])
        ids = {int(r.id) for r in df.where(F.input_file_name().endswith(path)).collect()}
        assert ids == set(range(n * 10, n * 10 + 5)), path


def test_a_group_of_one_line_end_keeps_the_types_of_its_values(spark, landing):
    lf = landing.land("lf.csv", "id,amount,when\n1,2.5,2024-01-02\n")
    cr = landing.land("cr.csv", b'id,amount,when\r2,"x\r\ny",2024-01-03\r')
    crlf = landing.land("crlf.csv", b"id,amount,when\r\n3,,2024-01-04\r\n")
    df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt([lf, cr, crlf])
    assert dict(df.dtypes) == {"id": "int", "amount": "string", "when": "date"}
    assert sorted((r.id, r.amount) for r in df.collect()) == [(1, "2.5"), (2, "x\r\ny"), (3, None)]
    # Numbers in all three: a number column.
    cr2 = landing.land("cr2.csv", b"id,amount,when\r4,7,2024-01-05\r")
    df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt([lf, cr2, crlf])
    assert dict(df.dtypes)["amount"] == "double"


@pytest.mark.parametrize("text, line", [
    (b'id,v\r1,"a\nb"\r2,c,d\r', 3),
    (b'id,v\r\n1,"a\r\nb"\r\n2,c,d\r\n', 4),
], ids=["CR", "CR LF"])
def test_a_wider_record_of_a_cr_file_is_refused_naming_its_line(spark, landing, text, line):
    path = landing.land("wide.csv", text)
    with pytest.raises(ValueError, match=rf"more fields than the header line.*wide\.csv \(line {line}:"):
        csvtxtdatareader(True, ",", spark).fn_readcsv_txt(path)


def test_text_that_is_not_utf8_in_a_cr_file_is_refused_counting_its_lines(spark, landing):
    path = landing.land("latin.csv", "id,v\r1,caf\xe9\r2,na\xefve\r3,ok\r".encode("latin-1"))
    with pytest.raises(ValueError, match=r"text that is not UTF-8 .* in .*latin\.csv \(2 lines\)"):
        csvtxtdatareader(True, ",", spark).fn_readcsv_txt(path)
