"""One landed file under every name Hadoop gives it ("file:/x", "file:///x", "dbfs:/x",
"dbfs:///x", "/x"): the csv/txt reader's checks of each file
find it whatever the spelling, so UTF-16 text is refused, the quote scan's verdicts
are taken and the rows and counts of each file are its own."""

import pytest

from intake_support import RecordingWriter, CountReader, config, lake_file, rows_of
from velmora import delimfeed
from velmora.batchintake2 import masterdata
from velmora.delimfeed import csvtxtdatareader

# How a lake path P is spelled; the local file behind it under the "file" scheme.
SPELLINGS = {
    "lake path": lambda lake_root, p: p,
    "dbfs:/": lambda lake_root, p: "dbfs:" + p,
    "dbfs:///": lambda lake_root, p: "dbfs://" + p,
    "file:/": lambda lake_root, p: "file:" + str(lake_file(lake_root, p)),
    "file:///": lambda lake_root, p: "file://" + str(lake_file(lake_root, p)),
}


@pytest.fixture(params=list(SPELLINGS))
def spelled(request, lake_root):
    return lambda p: SPELLINGS[request.param](lake_root, p)


def test_utf16_text_is_refused_and_good_files_read_under_every_name(spark, landing, spelled):
    good = spelled(landing.land("good.csv", "id,v\n1,a\n2,b\n"))
    wide = spelled(landing.land("wide.csv", "id,v\n1,x\n2,y\n".encode("utf-16-le")))
    reader = csvtxtdatareader(True, ",", spark)
    with pytest.raises(ValueError, match=r"text that is not UTF-8 .* in .*wide\.csv \(\d+ lines?\)"):
        reader.fn_readcsv_txt([good, wide])
    assert rows_of(reader.fn_readcsv_txt(good)) == [(1, "a"), (2, "b")]


def test_the_scans_verdicts_are_those_of_the_files_given_under_every_name(spark, landing, spelled):
    # Backslash-escaped files and RFC 4180 files holding Windows paths, enough of them
    # for the group's scan to run.
    texts = {f"b{i:02d}.csv": f'id,v\n{i},"a \\"q{i}\\" c"\n' for i in range(9)}
    texts.update({f"w{i:02d}.csv": f'id,v\n{i},"C:\\d{i}\\"\n{i},"x"\n' for i in range(9)})
    paths = [spelled(landing.land(name, text)) for name, text in texts.items()]
    verdicts = delimfeed._scanned_verdicts(spark, paths, ",")
    assert set(verdicts) == set(paths)
    assert {verdicts[p] for p in paths[:9]} == {"b 2 2"}
    assert {verdicts[p] for p in paths[9:]} == {"d 2 3"}
    df = csvtxtdatareader(True, ",", spark).fn_readcsv_txt(paths)
    assert rows_of(df) == sorted([(i, f'a "q{i}" c') for i in range(9)] + [(i, f"C:\\d{i}\\") for i in range(9)] + [(i, "x") for i in range(9)],
                                 key=repr)


def test_each_file_is_counted_as_itself_under_every_name(spark, landing, spelled):
    a = spelled(landing.land("a.csv", "id,v\n1,a\n2,b\n"))
    b = spelled(landing.land("b.csv", 'id,v\n3,"x \\"y\\""\n'))
    writer = RecordingWriter()
    df = masterdata(writer, CountReader(), "job-1", "t-1", config("77", "csv"), [["fa", a], ["fb", b]], "False",
                    spark, "mover", "job-1-77").fn_readFiles()
    assert rows_of(df, "id", "v") == [(1, "a"), (2, "b"), (3, 'x "y"')]
    counts = sorted((c["file_id"], c["filename"], c["row_cnt"]) for c in writer.payload("row_cnt"))
    assert counts == [("fa", "a.csv", 2), ("fb", "b.csv", 1)]
