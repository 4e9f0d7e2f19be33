"""The csv/txt reader settles most files holding a backslash before a quote by a scan of
their bytes in Spark's tasks instead of parsing them both ways on the driver. Wherever
the scan gives a verdict it must be the parses' own, and it must give one for the files
such groups are made of (RFC 4180 files holding Windows paths, files escaping quotes
with a backslash); groups of such files read as they always did."""

import random

import pytest

from intake_support import rows_of
from velmora import _textscan, delimfeed
from velmora.delimfeed import csvtxtdatareader

# (name, text, verdict the scan must give, or None where it may leave the file to the
# parses). Verdicts: "<reading> <fields of the first record> <records>", the reading d
# (doubled quotes), b (backslash escapes) or e (doubled quotes, either taking it alike).
CASES = [
    ("windows path", 'id,note\n1,"C:\\data\\7\\"\n2,"plain"\n', "d 2 3"),
    ("windows path last", 'id,note\n1,x\n2,"C:\\data\\7\\"\n', None),
    ("windows path before a quoted value", '"id","note","v"\n"1","C:\\d\\","x"\n', "d 3 2"),
    ("escaped inch marks", 'id,v\n1,"24\\" x 36\\", white"\n2,"a \\"b\\" c"\n', "b 2 3"),
    ("escaped quote before the separator", 'id,v,w\n1,"x\\",",y\n', None),
    ("escaped backslash before a closing quote", 'id,v\n1,"C:\\\\"\n2,"q"\n', "e 2 3"),
    ("blank after a closing quote then a letter", 'id,v\n1,"5\\" x",z\n', None),
    ("quote in an unquoted value after a path", 'a,b\n"C:\\",x"y\n', None),
    ("stray quote past the first record's columns", 'a,b\n"x","y\\"\n" , "', None),
    ("a value closed after an escaped quote and a line break", 'a,b,c\n"x","y\\"\nz, "\n', None),
    ("wider record before the failing quote", 'a\n1,2\n"x\\"y"\n', None),
    ("value open at the end", 'id,v\n1,"x\\"\n', None),
    ("blank lines", '\n\nid,v\n\n1,"C:\\d\\"\n\n2,"x"\n\n', "d 2 3"),
    ("short record", 'id,v,w\n1,"C:\\d\\"\n2,"a",b\n', "d 3 3"),
    ("no line end at the end", 'id,v\n1,"a \\"b\\" c"', "b 2 2"),
    ("multi-line value", 'id,v\n1,"line one\nC:\\d\\"\n2,"z"\n', "d 2 3"),
    ("doubled quote after a backslash", 'id,v\n1,"x\\""""\n', None),
    ("not UTF-8", b'id,v\n1,"C:\\\xff\\"\n', None),
    ("byte-order mark", '\ufeffid,v\n1,"C:\\d\\"\n', None),
    ("lone CR", 'id,v\r1,"C:\\d\\"\r', None),
]


def as_bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def scan(text, sep=","):
    """The scan's verdict, as a task gives it to the reader."""
    return _textscan.quote_verdict(as_bytes(text), sep, 1 << 20)


def parsed(spark, landing, texts, sep=",", crlf=False):
    paths = [landing.land(f"t{i:04d}.csv", as_bytes(t)) for i, t in enumerate(texts)]
    return delimfeed._parsed_verdicts(spark, paths, sep, crlf)


def test_the_scan_settles_the_usual_files_as_the_parses_do(spark, landing):
    texts = [c[1] for c in CASES]
    scans = [scan(t) for t in texts]
    for (name, text, expected), verdict in zip(CASES, scans):
        if expected is not None:
            assert verdict == expected, name
    # Where the file is plain LF text the parses can read, they agree with every verdict.
    lf = [i for i, t in enumerate(texts) if b"\r" not in as_bytes(t)]
    parses = parsed(spark, landing, [texts[i] for i in lf])
    for i, p in zip(lf, parses):
        if scans[i] != "?":
            assert scans[i] == p, CASES[i][0]


@pytest.mark.parametrize("sep, crlf", [(",", True), ("\t", False), (";", True)], ids=["crlf", "tab", "semicolon-crlf"])
def test_other_separators_and_crlf_line_ends(spark, landing, sep, crlf):
    texts = [t.replace(",", sep) for _, t, e in CASES if e is not None and isinstance(t, str)]
    if crlf:
        texts = [t.replace("\n", "\r\n") for t in texts]
    scans = [scan(t, sep) for t in texts]
    assert "?" not in scans
    assert scans == parsed(spark, landing, texts, sep, crlf)


WORDS = ["a", "b c", "", " ", "C:\\data\\7\\", "24", "é", "#x"]


def random_field(rng, sep, style):
    kind = rng.randrange(12) if rng.random() < 0.1 else rng.choice([0, 1, 1, 2] if style == "rfc" else [0, 3, 3])
    word = rng.choice(WORDS)
    if kind == 1:  # RFC 4180 quoting
        return '"' + (word + rng.choice(['"', sep, "\n", "\\", ""]) + word).replace('"', '""') + '"'
    if kind == 2:  # a quoted Windows path
        return '"C:\\dir\\' + word.replace('"', '""') + '\\"'
    if kind == 3:  # backslash escapes
        inner = word + rng.choice(['"', sep, "\n", "\\", ""]) + word
        return '"' + inner.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if kind == 4:  # an escape left as it is
        return '"' + word + '\\"' + rng.choice(["", " x", sep, "\\"]) + '"'
    if kind == 5:  # blanks after the closing quote
        return '"' + word + '"' + rng.choice([" ", "\t", " x", ' "', "x"])
    if kind == 6:  # a stray quote
        return word + '"' + rng.choice(["", "y"])
    if kind == 7:
        return " " + '"' + word + '"'
    if kind == 8:
        return "".join(rng.choice(['"', "\\", "a", sep, " ", "\n"]) for _ in range(rng.randrange(1, 6)))
    if kind == 9:
        return '"' + word
    return word


def random_text(rng, sep):
    style = rng.choice(["rfc", "backslash"])
    width = rng.randrange(1, 5)
    lines = []
    for _ in range(rng.randrange(1, 6)):
        n = width + rng.choice([0, 0, 0, -1, 1]) if lines else width
        lines.append(sep.join(random_field(rng, sep, style) for _ in range(max(n, 1))))
        if rng.random() < 0.1:
            lines.append("")
    return "\n".join(lines) + ("\n" if rng.random() < 0.7 else "")


def test_random_texts_get_the_parses_verdict_wherever_the_scan_gives_one(spark, landing):
    rng = random.Random(40)
    texts = []
    while len(texts) < 240:
        t = random_text(rng, ",")
        if '\\"' in t:
            texts.append(t)
    scans = [scan(t) for t in texts]
    parses = parsed(spark, landing, texts)
    differing = [(t, s, p) for t, s, p in zip(texts, scans, parses) if s != "?" and s != p]
    assert differing == []
    # Many of these texts are odd on purpose; the scan still settles a good part of them.
    assert sum(s != "?" for s in scans) > len(texts) // 4


def test_a_group_the_scan_settles_reads_each_file_its_own_way(spark, landing):
    # Files of three verdicts in turn, many enough that the scan's tasks hand back rows of
    # several files at once.
    files = []
    expected = []
    for n in range(60):
        if n % 3 == 0:
            text = f'id,note,v\n{n},"C:\\data\\{n}\\","x"\n'
            note = f"C:\\data\\{n}\\"
        elif n % 3 == 1:
            text = f'id,note,v\n{n},"a \\"b{n}\\" c",x\n'
            note = f'a "b{n}" c'
        else:
            text = f'id,note,v\r\n{n},"C:\\\\",x\r\n'
            note = "C:\\\\"
        assert scan(text) != "?"
        files.append(landing.land(f"f{n:02d}.csv", text))
        expected.append((n, note, "x"))
    # The scan's job gives each file the verdict on its own bytes.
    verdicts = delimfeed._scanned_verdicts(spark, files, ",")
    assert verdicts == {f: "dbe"[n % 3] + " 3 2" for n, f in enumerate(files)}
    rows = rows_of(csvtxtdatareader(True, ",", spark).fn_readcsv_txt(files))
    assert sorted(rows) == expected


def test_a_scan_job_that_fails_leaves_its_files_to_the_parses(spark, landing):
    # A file gone by the time the scan's job reads it: no verdict, nothing raised there.
    there = landing.land("there.csv", 'id,v\n1,"a \\"b\\" c"\n')
    assert delimfeed._scanned_verdicts(spark, [there, landing.path("gone.csv")], ",") == {}
