"""Groups of many landed files: each csv file read as one Spark read of the group reads
it (column names, inferred types, values), every row's lineage naming its own file
whatever characters the name holds, and a file that is not UTF-8 refused by name among
many good ones."""

import re

import pytest

from intake_support import CountReader, RecordingWriter, config, rows_of
from velmora.batchintake2 import masterdata
from velmora.delimfeed import csvtxtdatareader

# More files than the reader reads as a small group.
MANY = 40


def spark_read(spark, paths, header, sep):
    """The group as one read of Spark's csv source with the reader's options reads it."""
    return (spark.read.option("header", str(header).lower()).option("inferSchema", "true")
            .option("multiLine", "true").option("sep", sep).option("quote", '"').option("escape", '"')
            .option("unescapedQuoteHandling", "STOP_AT_DELIMITER").option("maxCharsPerColumn", str(1 << 20))
            .csv(paths))


def widening(n):
    """Integers in the early files, decimals in the late ones; a column empty until file
    33; dates, time stamps, flags; a quoted value over two lines with a separator and
    doubled quotes."""
    rows = "".join(
        f'{n * 10 + r},{r if n < 30 else f"{r}.5"},2024-01-{r + 1:02d},2024-01-01 10:00:{r:02d},'
        f'{"true" if r % 2 else "false"},,{"" if n < 33 else r},"a, ""q""\nline"\n' for r in range(3))
    return "id,amount,day,ts,flag,empty,late,text\n" + rows


# (case, text of file n, separator)
GROUPS = {
    "types widen across files": (widening, ","),
    "blank and repeated names in the first file": (
        lambda n: ",,x,X,x\n" + f"{n},2,3,4,5\n", ","),
    "header lines only": (lambda n: "a,b\n", ","),
    "records shorter than the header": (lambda n: "a,b,c\n1,2\n3,4,5\n" + ("7\n" if n == 35 else ""), ","),
    "numbers beyond an integer": (lambda n: "a,b\n" + "".join(f"{n * 10 ** 9 + r * 10 ** 12},{r}e3\n"
                                                             for r in range(2)), ","),
    "tab separated": (lambda n: f"id\tnote\n{n}\t\"x\ty\"\n{n}\t\"\"\n", "\t"),
    "first file empty": (lambda n: "" if n == 0 else f"a,b\n{n},x\n", ","),
}


@pytest.mark.parametrize("header", [True, False], ids=["header", "no header"])
@pytest.mark.parametrize("case", list(GROUPS))
def test_a_large_csv_group_reads_as_one_spark_read_of_it(spark, landing, case, header):
    text, sep = GROUPS[case]
    paths = [landing.land(f"g_{n:03d}.csv", text(n)) for n in range(MANY)]
    got = csvtxtdatareader(header, sep if sep != "\t" else "\\t", spark).fn_readcsv_txt(paths)
    expected = spark_read(spark, paths, header, sep)
    assert got.schema == expected.schema
    assert rows_of(got) == rows_of(expected)


# Names that are patterns, URI escapes or blanks to Spark, Hadoop or a URI; the first
# file of the group among them.
ODD_NAMES = ["a[1].csv", "x?.csv", "k{1,2}.csv", "b\\1.csv", "star*.csv", "sp ace.csv", "pct%25.csv",
             "plus+.csv", "hash#.csv"]


def test_every_row_of_a_large_group_names_its_own_file(spark, landing):
    names = ODD_NAMES + [f"plain_{n:03d}.csv" for n in range(MANY - len(ODD_NAMES))]
    # Look-alikes of the pattern names that are not pending: a pattern would read them.
    for decoy in ("a1.csv", "x1.csv", "k1.csv", "stars.csv"):
        landing.land(decoy, "id,name\n999,decoy\n")
    files = []
    for n, name in enumerate(names):
        rows = "".join(f"{n * 100 + r},\"{name}\"\n" for r in range(n % 3 + 1))
        files.append([f"f{n}", landing.land(name, "id,name\n" + rows)])
    w = RecordingWriter()
    df = masterdata(w, CountReader(2), "job-1", "t-1", config("77", "csv"), files, "False", spark, "mover",
                    "job-1-77").fn_readFiles()
    path_of = dict(zip(names, (p for _, p in files)))
    assert rows_of(df, "id", "name", "Source_file") == sorted(
        ((n * 100 + r, name, path_of[name]) for n, name in enumerate(names) for r in range(n % 3 + 1)), key=repr)
    assert w.payload("row_cnt") == [{"filename": name, "row_cnt": n % 3 + 1, "file_id": f"f{n}"}
                                    for n, name in enumerate(names)]


def test_text_that_is_not_utf8_is_refused_by_name_in_a_large_group(spark, landing):
    """UTF-16 of ASCII text without a byte-order mark is valid UTF-8 byte by byte: the
    first lines of the files tell it, among many files of good text."""
    files = [[f"f{n}", landing.land(f"good_{n:03d}.csv", f"id,name\n{n},good\n")] for n in range(MANY)]
    little = landing.land("little.csv", "id,name\n1,Ann\n".encode("utf-16-le"))
    big = landing.land("big.csv", "id,name\n2,Bob\n".encode("utf-16-be"))
    files[7:7] = [["fl", little]]
    files[30:30] = [["fb", big]]
    w = RecordingWriter()
    with pytest.raises(ValueError, match="not UTF-8") as info:
        masterdata(w, CountReader(2), "job-1", "t-1", config("77", "csv"), files, "False", spark, "mover",
                   "job-1-77").fn_readFiles()
    text = str(info.value)
    for refused in (little, big):
        assert re.search(re.escape(refused) + r" \(\d+ lines?\)", text), text
    assert "good_" not in text
    assert w.calls == []
