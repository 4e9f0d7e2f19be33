"""Generates the comparison corpus of the csv/txt reader (seeded, re-runnable).

    source scripts/common.sh
    $PY bench/csv_compare/gen.py [--seed 7] [--large-mb 60] [--scale 1.0] [--no-spark]

Writes the files under .local/csv-compare/lake/Volumes/tolvane_dev/bronze/corpus/ of the
checkout, and a manifest (.local/csv-compare/corpus/manifest.json) naming for every file:
its lake path, category, separator, header flag, the values its writer wrote (rows of
texts, None for a missing field) when they are known, and the line of a record wider than
the header line when it has one. The groups of files that run.py reads together are
listed in the manifest too; so are folders of files (gen_folders) and the groups that
name them (their names begin with "folder_"). Large files (--large-mb each) get their expected rows in
.local/csv-compare/corpus/expected-<name>.jsonl instead. --no-spark leaves out the files
of Spark's own CSV writer (no Spark session is started); --scale multiplies the number of
random files of each kind. The project's environment (pandas, pyspark) is needed.
"""

import argparse
import csv
import io
import json
import os
import random
import shutil
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
STATE = REPO / ".local" / "csv-compare"
LAKE = STATE / "lake"
REL = "Volumes/tolvane_dev/bronze/corpus"
CORPUS = LAKE / REL
CORPUS_DIR = STATE / "corpus"
MANIFEST = CORPUS_DIR / "manifest.json"

SEPS = [",", ";", "\t", "|"]
SEPNAME = {",": "comma", ";": "semi", "\t": "tab", "|": "pipe"}
# the template's delimiter setting for each separator (tab given as the two characters)
DELIM_SETTING = {",": ",", ";": ";", "\t": "\\t", "|": "|"}

# Values that are hard for either quoting convention.
TRICKY = [
    'a "b" c', '"start', 'end"', '"', '""', 'mid"dle', '24" x 36"', '24", wide', 'a,b', 'a;b',
    'a|b', 'a\tb', 'line1\nline2', 'line1\r\nline2', 'a\rb', 'back\\slash', 'C:\\dir\\',
    'x\\"y', '\\', '\\\\', '\\"', '"\\', '', ' ', '  lead', 'trail  ', ';', '|', ',', 'é漢字',
    'a""b', "'single'", '#hash', 'NaN', 'null', 'NULL', '"quoted"', '" spaced "', 'a\\,b',
    'tab\t"q"', 'end\\', '\\start', 'two\\\\"', '"a",b', 'x "y", z', '\n', '"\n"', '\\\n',
    'multi\nline "q"\nend', 'plain', 'word', 'hello world', 'Ünïcödé', '5\'11"', '12"',
]
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "kilo", "lima", "zulu", "x", "yy"]
PLAIN_EXTRA = ["2024-01-05", "abc123", "hello world", "UPPER", "mixed Case", "a-b_c", "ok"]


def lake_path(name):
    return "/" + REL + "/" + name


def local(name):
    return CORPUS / name


def tricky(rng):
    if rng.random() < 0.7:
        return rng.choice(TRICKY)
    # two tricky pieces glued
    return rng.choice(TRICKY) + rng.choice(WORDS) + rng.choice(TRICKY)


def num(rng):
    return repr(round(rng.uniform(-1000, 1000), rng.choice([0, 1, 2, 3])))


# ------------------------------------------------------------------ family layout
# Every file meant to be read in groups has the columns id (int), t1, t2, t3 (text), n
# (double); t3 always holds a word, so the text columns stay text.
FAMILY_HEADER = ["id", "t1", "t2", "t3", "n"]


def family_rows(rng, n, value=tricky, start=1):
    rows = []
    for i in range(n):
        rows.append([str(start + i), value(rng), value(rng), rng.choice(WORDS), num(rng)])
    return rows


def random_layout(rng):
    k = rng.randint(1, 6)
    names = ["c%d" % i for i in range(k)]
    kinds = [rng.choice(["text", "text", "int", "num"]) for _ in range(k)]
    return names, kinds


def random_rows(rng, kinds, n, value=tricky):
    out = []
    for i in range(n):
        row = []
        for k in kinds:
            if k == "int":
                row.append(str(rng.randint(-10**6, 10**6)))
            elif k == "num":
                row.append(num(rng))
            else:
                row.append(value(rng))
        out.append(row)
    # keep text columns text: a word in the last row
    if out:
        for j, k in enumerate(kinds):
            if k == "text":
                out[-1][j] = rng.choice(WORDS)
    return out


# ------------------------------------------------------------------ writers

def write_csv_module(rows, header, sep, quoting, eol):
    buf = io.StringIO(newline="")
    w = csv.writer(buf, delimiter=sep, quoting=quoting, lineterminator=eol)
    if header:
        w.writerow(header)
    for r in rows:
        if quoting == csv.QUOTE_NONNUMERIC:
            w.writerow([_nonnumeric(v) for v in r])
        else:
            w.writerow(r)
    return buf.getvalue()


def _nonnumeric(v):
    # QUOTE_NONNUMERIC leaves numbers bare: give it the numbers as numbers
    try:
        if v.strip() == v and v:
            if v.lstrip("-").isdigit():
                return int(v)
            f = float(v)
            if repr(f) == v:
                return f
    except ValueError:
        pass
    return v


def write_pandas(rows, header, sep, quoting, eol):
    import pandas as pd

    cols = header or ["c%d" % i for i in range(len(rows[0]))]
    df = pd.DataFrame(rows, columns=cols, dtype=object)
    return df.to_csv(index=False, header=bool(header), sep=sep, quoting=quoting, lineterminator=eol)


def bs_field(v, sep, always=False):
    """A value as Spark's CSV writer quotes it by default: quoted when it holds the
    separator, a quote, a line break, or starts/ends with a blank; quotes escaped with a
    backslash."""
    if v is None:
        return ""
    need = always or any(c in v for c in (sep, '"', "\n", "\r")) or v == "" or v != v.strip()
    if not need:
        return v
    return '"' + v.replace('"', '\\"') + '"'


def write_backslash(rows, header, sep, eol, always=False, final_eol=True):
    lines = []
    if header:
        lines.append(sep.join(bs_field(h, sep) for h in header))
    for r in rows:
        lines.append(sep.join(bs_field(v, sep, always) for v in r))
    text = eol.join(lines)
    return text + eol if final_eol else text


def write_plain(rows, header, sep, eol):
    lines = [sep.join(header)] if header else []
    lines += [sep.join(r) for r in rows]
    return eol.join(lines) + eol


# ------------------------------------------------------------------ corpus

class Corpus:
    def __init__(self):
        self.files = []
        self.groups = []
        self.names = set()

    def add(self, name, content, *, cat, sub, sep, header, expected, wider=None, family=False,
            large=False, encoding="utf-8", note=None, bulk=False):
        assert name not in self.names, name
        self.names.add(name)
        path = local(name)
        data = content if isinstance(content, bytes) else content.encode(encoding)
        path.write_bytes(data)
        entry = dict(name=name, path=lake_path(name), cat=cat, sub=sub, sep=sep,
                     delimiter=DELIM_SETTING[sep], header=header, family=family, large=large,
                     bytes=len(data), wider=wider, note=note, bulk=bulk)
        if large:
            # a file inside a folder of the corpus: its side file beside the others
            exp_name = "expected-%s.jsonl" % name.replace("/", "__")
            with open(CORPUS_DIR / exp_name, "w") as fh:
                for r in expected:
                    fh.write(json.dumps(r) + "\n")
            entry["expected"] = None
            # relative to the manifest's folder
            entry["expected_file"] = exp_name
            entry["rows"] = len(expected)
        else:
            entry["expected"] = expected
        self.files.append(entry)
        return entry


def expected_rows(header, rows):
    """The rows a reader should give: all rows (the header line too when the file has
    none), each padded to the width of the first line."""
    width = len(header) if header else (len(rows[0]) if rows else 0)
    out = []
    for r in rows:
        out.append(list(r) + [None] * (width - len(r)) if len(r) < width else list(r))
    return out


def physical_lines_before(text_lines_rows, upto):
    return upto


def gen_rfc(c, rng, count):
    quotings = [("minimal", csv.QUOTE_MINIMAL), ("all", csv.QUOTE_ALL), ("nonnumeric", csv.QUOTE_NONNUMERIC)]
    for i in range(count):
        writer = rng.choice(["csv", "csv", "pandas"])
        qname, q = rng.choice(quotings)
        sep = rng.choice(SEPS)
        eol = rng.choice(["\n", "\r\n", "\r\n", "\r"]) if writer == "csv" else rng.choice(["\n", "\r\n"])
        header = rng.random() < 0.75
        family = rng.random() < 0.6 and header and sep == ","
        if family:
            names, rows = FAMILY_HEADER, family_rows(rng, rng.randint(1, 25))
        else:
            names, kinds = random_layout(rng)
            rows = random_rows(rng, kinds, rng.randint(1, 25))
        if writer == "pandas":
            text = write_pandas(rows, names if header else None, sep, q, eol)
        else:
            text = write_csv_module(rows, names if header else None, sep, q, eol)
        exp = expected_rows(names if header else None, ([names] if False else []) + rows)
        if not header:
            exp = expected_rows(None, rows)
        name = "rfc_%04d_%s_%s_%s_%s.csv" % (i, writer, qname, SEPNAME[sep], "h" if header else "n")
        c.add(name, text, cat="rfc", sub="%s/%s" % (writer, qname), sep=sep, header=header,
              expected=exp, family=family)


def gen_rfc_targeted(c, rng):
    """Each tricky value alone in its column, at each place of a row and file, through
    the csv module's QUOTE_MINIMAL (the writer that quotes least)."""
    i = 0
    for v in TRICKY:
        for place in ("first", "middle", "last"):
            for rowpos in [("only", "first", "last")[(i // 3) % 3]]:
                sep = SEPS[i % 4]
                eol = ["\n", "\r\n"][i % 2]
                header = i % 3 != 0
                names = ["a", "b", "c"]
                col = {"first": 0, "middle": 1, "last": 2}[place]
                row = ["k", "m", "z"]
                row[col] = v
                others = [["p", "q", "r"], ["s", "t", "u"]]
                rows = [row] if rowpos == "only" else ([row] + others if rowpos == "first" else others + [row])
                text = write_csv_module(rows, names if header else None, sep, csv.QUOTE_MINIMAL, eol)
                name = "rfct_%04d_%s_%s_%s.csv" % (i, place, rowpos, "h" if header else "n")
                c.add(name, text, cat="rfc", sub="targeted", sep=sep, header=header,
                      expected=expected_rows(names if header else None, rows), note=repr(v))
                i += 1


# The escaped-quote contexts of backslash-escaped files: (value as the writer meant it)
BS_CONTEXTS = [
    'a "b" c', '24" x 36"', '24", wide', 'x",y', 'x" y', 'x"y', 'x"\ny', 'x"\r\ny', 'x"', '"',
    '""', '"start', 'a""b', '"a" "b"', 'say "hi", then', 'q";r', 'q"|r', 'q"\tr', 'end" ',
    ' "lead', '"x", "y"', 'x",', '",', '",y', '"\n', 'x"\n', '5\'11"', 'one "two" three "four"',
]


def gen_backslash_hand(c, rng, count):
    # the systematic part: every context at each place in a row and a file, comma,
    # header line, LF
    i = 0
    for v in BS_CONTEXTS:
        for place in ("first", "middle", "last"):
            for rowpos in ("only", "first", "last"):
                row = ["k", "m", "z"]
                row[{"first": 0, "middle": 1, "last": 2}[place]] = v
                others = [["p", "q", "r"], ["s", "t", "u"]]
                rows = [row] if rowpos == "only" else ([row] + others if rowpos == "first" else others + [row])
                names = ["a", "b", "c"]
                final = not (rowpos in ("only", "last") and i % 2)
                text = write_backslash(rows, names, ",", "\n", final_eol=final)
                name = "bsh_%04d_%s_%s%s.csv" % (i, place, rowpos, "" if final else "_noeol")
                c.add(name, text, cat="backslash", sub="hand-grid", sep=",", header=True,
                      expected=expected_rows(names, rows), note=repr(v))
                i += 1
    # the random part: separators, header flags, line ends, quoting of every value
    for j in range(count):
        sep = rng.choice(SEPS)
        eol = rng.choice(["\n", "\r\n"])
        header = rng.random() < 0.7
        always = rng.random() < 0.3
        family = header and sep == "," and rng.random() < 0.6

        def value(r):
            if r.random() < 0.6:
                return r.choice(BS_CONTEXTS)
            return r.choice(BS_CONTEXTS).replace("x", r.choice(WORDS)) + r.choice(["", " ", "z"])

        if family:
            names, rows = FAMILY_HEADER, family_rows(rng, rng.randint(1, 20), value)
        else:
            names, kinds = random_layout(rng)
            rows = random_rows(rng, kinds, rng.randint(1, 20), value)
        final = rng.random() < 0.8
        text = write_backslash(rows, names if header else None, sep, eol, always, final)
        name = "bsr_%04d_%s_%s%s.csv" % (j, SEPNAME[sep], "h" if header else "n", "_q" if always else "")
        c.add(name, text, cat="backslash", sub="hand-random", sep=sep, header=header,
              expected=expected_rows(names if header else None, rows), family=family)


def gen_plain(c, rng, count):
    for j in range(count):
        sep = rng.choice(SEPS)
        eol = rng.choice(["\n", "\r\n", "\r"])
        header = rng.random() < 0.7
        family = header and sep == "," and eol != "\r" and rng.random() < 0.6

        def value(r):
            return r.choice(WORDS + PLAIN_EXTRA)

        if family:
            names, rows = FAMILY_HEADER, family_rows(rng, rng.randint(1, 30), value)
        else:
            names, kinds = random_layout(rng)
            rows = random_rows(rng, kinds, rng.randint(1, 30), value)
        text = write_plain(rows, names if header else None, sep, eol)
        name = "plain_%04d_%s_%s.csv" % (j, SEPNAME[sep], "h" if header else "n")
        c.add(name, text, cat="plain", sub="plain", sep=sep, header=header,
              expected=expected_rows(names if header else None, rows), family=family)
    # lone quotes inside bare values (inches, feet), both conventions read them alike
    for j in range(20):
        sep = SEPS[j % 4]
        rows = [[str(k), rng.choice(['5\'11"', '12" ruler', 'say"what', 'a"', 'x""y', 'it\'s']), "w"]
                for k in range(rng.randint(1, 6))]
        text = write_plain(rows, ["id", "v", "w"], sep, "\n")
        c.add("lonequote_%02d_%s.csv" % (j, SEPNAME[sep]), text, cat="plain", sub="lone-quote", sep=sep,
              header=True, expected=expected_rows(["id", "v", "w"], rows))


def gen_widths(c, rng):
    """Rows with more or fewer fields than the header line, in both conventions."""
    j = 0
    for conv in ("rfc", "backslash", "plain"):
        for header in (True, False):
            for sep in (",", ";", "\t", "|"):
                for kind in ("more", "fewer", "both"):
                    names = ["a", "b", "c"]
                    rows = []
                    wider_row = None
                    n = rng.randint(3, 8)
                    for k in range(n):
                        if conv == "plain":
                            vals = [rng.choice(WORDS) for _ in range(3)]
                        elif conv == "rfc":
                            vals = [rng.choice(['a "b" c', 'C:\\dir\\', 'x,y', 'l1\nl2', 'w']) for _ in range(3)]
                        else:
                            vals = [rng.choice(['a "b" c', '24" x', 'x,y', 'l1\nl2', 'w']) for _ in range(3)]
                        rows.append(vals)
                    # never the first line when there is no header: it sets the width
                    at = rng.randint(1, n - 1)
                    if kind in ("more", "both"):
                        rows[at] = rows[at] + ["extra%d" % e for e in range(rng.randint(1, 2))]
                        wider_row = at
                    if kind in ("fewer", "both"):
                        k2 = (at + 1) % n if (at + 1) % n != 0 or header else 1
                        if k2 != wider_row:
                            rows[k2] = rows[k2][:rng.randint(1, 2)]
                    head = names if header else None
                    if conv == "rfc":
                        text = write_csv_module(rows, head, sep, csv.QUOTE_MINIMAL, "\n")
                    elif conv == "backslash":
                        text = write_backslash(rows, head, sep, "\n")
                    else:
                        text = write_plain(rows, head, sep, "\n")
                    wider = None
                    if wider_row is not None:
                        # physical lines: the header, then each row's own line breaks
                        before = (1 if header else 0) + sum(
                            1 + sum(v.count("\n") for v in r) for r in rows[:wider_row])
                        span = sum(v.count("\n") for v in rows[wider_row])
                        wider = [before + 1, before + 1 + span]
                    exp = expected_rows(head, rows) if wider is None else None
                    name = "width_%03d_%s_%s_%s_%s.csv" % (j, conv, kind, SEPNAME[sep], "h" if header else "n")
                    c.add(name, text, cat="width", sub="%s/%s" % (conv, kind), sep=sep, header=header,
                          expected=exp, wider=wider)
                    j += 1


def gen_ambiguous(c):
    """Files that read without error both ways, one way giving a record wider than the
    header line."""
    cases = [
        # backslash-escaped: the doubled reading splits the value at the escaped quote
        ("amb_bs_01.csv", 'a,b\n"24\\", wide",x\n', ["a", "b"], [['24", wide', "x"]], "backslash"),
        ("amb_bs_02.csv", 'a,b\n1,"x\\",y"\n', ["a", "b"], [["1", 'x",y']], "backslash"),
        ("amb_bs_03.csv", 'a,b\n"p\\",q",r\n"s",t\n', ["a", "b"], [['p",q', "r"], ["s", "t"]], "backslash"),
        ("amb_bs_04.csv", 'a;b\n"24\\"; wide";x\n', ["a", "b"], [['24"; wide', "x"]], "backslash"),
        ("amb_bs_05.csv", 'a\n"x\\",y"\n', ["a"], [['x",y']], "backslash"),
        # a 1-field value whose doubled reading is 2 fields: fits a 2-column header either way
        ("amb_bs_06.csv", 'a,b\n"24\\", wide"\n', ["a", "b"], [['24", wide', None]], "backslash"),
        ("amb_bs_07.csv", 'a,b,c\n"x\\",y",z\n', ["a", "b", "c"], [['x",y', "z", None]], "backslash"),
        # RFC: the backslash reading takes a trailing backslash as an escape
        ("amb_dq_01.csv", 'a,b\n"C:\\dir\\",x\n"y","z"\n', ["a", "b"], [["C:\\dir\\", "x"], ["y", "z"]], "rfc"),
        ("amb_dq_02.csv", 'a,b\n"C:\\dir\\",x\nq,"r,s"\n', ["a", "b"], [["C:\\dir\\", "x"], ["q", "r,s"]], "rfc"),
        ("amb_dq_03.csv", 'a,b\n"end\\",",",v\n', ["a", "b"], None, "rfc-wider"),
        ("amb_dq_04.csv", 'a,b\n"x\\""",y\n', ["a", "b"], [['x\\"', "y"]], "rfc"),
        ("amb_dq_05.csv", 'a,b\n"\\""",y\n"\\","z"\n', ["a", "b"], [['\\"', "y"], ["\\", "z"]], "rfc"),
        ("amb_dq_06.csv", 'a,b\n"C:\\dir\\","x,y"\n', ["a", "b"], [["C:\\dir\\", "x,y"]], "rfc"),
        ("amb_dq_07.csv", 'a,b,c\n"C:\\d\\",x,"y,z"\n', ["a", "b", "c"], [["C:\\d\\", "x", "y,z"]], "rfc"),
        # ends of file inside what one reading takes for a quoted value
        ("amb_eof_01.csv", 'a,b\n"abc\\"",1\nx,2\n', ["a", "b"], [['abc"', "1"], ["x", "2"]], "backslash"),
        ("amb_eof_02.csv", 'a,b\n1,"abc\\""\n', ["a", "b"], [["1", 'abc"']], "backslash"),
        ("amb_eof_03.csv", 'a,b\n1,"abc\\""\n2,w\n', ["a", "b"], [["1", 'abc"'], ["2", "w"]], "backslash"),
        ("amb_eof_04.csv", 'a,b\n1,"abc\\""', ["a", "b"], [["1", 'abc"']], "backslash"),
        ("amb_eof_05.csv", 'a,b\n1,"\\""\n2,x\n', ["a", "b"], [["1", '"'], ["2", "x"]], "backslash"),
        ("amb_eof_06.csv", 'a,b\n"x\\"\ny",1\n', ["a", "b"], [['x"\ny', "1"]], "backslash"),
        ("amb_eof_07.csv", 'a,b\n"C:\\dir\\",x\n', ["a", "b"], [["C:\\dir\\", "x"]], "rfc"),
        ("amb_eof_08.csv", 'a,b\n"C:\\dir\\"\n', ["a", "b"], [["C:\\dir\\", None]], "rfc"),
        ("amb_eof_09.csv", 'a,b\nx,"C:\\dir\\"\ny,z\n', ["a", "b"], [["x", "C:\\dir\\"], ["y", "z"]], "rfc"),
        ("amb_eof_10.csv", 'a,b\n1,"q\\"\n2,r\n', ["a", "b"], [["1", "q\\"], ["2", "r"]], "rfc"),
    ]
    for name, text, head, rows, conv in cases:
        exp = expected_rows(head, rows) if rows is not None else None
        # the RFC reading of amb_dq_03 has a record wider than the header line (line 2)
        c.add(name, text, cat="ambiguous", sub=conv, sep=";" if ";" in text.split("\n")[0] else ",",
              header=True, expected=exp, note=None, wider=(2, 2) if conv == "rfc-wider" else None)


def gen_quote_tails(c):
    """Files that both readings take whole where one of them leaves a quote in a value that
    does not begin with one, or a quoted value open at the end of the file; a UTF-16 file
    without a byte-order mark; and a group of them. Written after make_groups, so the
    other groups stay as they were."""
    cases = [
        # Spark's writer: `x"` ends in an escaped quote; by doubled quotes the value runs on
        ("tail_spark_01.csv", 'k,a,b\n1,"x\\"",y\n2,q,", end"\n', ["k", "a", "b"],
         [["1", 'x"', "y"], ["2", "q", ", end"]], "backslash", None),
        ("tail_spark_02.csv", 'k,a,b\n1,"x\\"",y\n2,q,"\nstarts on a new line"\n', ["k", "a", "b"],
         [["1", 'x"', "y"], ["2", "q", "\nstarts on a new line"]], "backslash", None),
        ("tail_spark_03.csv", 'k,a,b\n1,"x\\"",y\n2,"z\\"",w\n3,q,"r, s"\n', ["k", "a", "b"],
         [["1", 'x"', "y"], ["2", 'z"', "w"], ["3", "q", "r, s"]], "backslash", None),
        # RFC 4180: a value ending in a backslash, then a record wider than the header line
        ("tail_rfc_wider_01.csv", 'k,a,b\n1,"C:\\dir\\",x\n2,Smith, John,z\n', ["k", "a", "b"], None,
         "rfc-wider", (3, 3)),
        # backslash escapes, the doubled reading wider early, the file's own wider record later
        ("tail_bs_wider_01.csv", 'k,a\n1,"x\\",y"\n2,b\n3,"c\\"",d\n4,e\n', ["k", "a"], None,
         "backslash-wider", (4, 4)),
    ]
    names = []
    for name, text, head, rows, conv, wider in cases:
        exp = expected_rows(head, rows) if rows is not None else None
        c.add(name, text, cat="ambiguous", sub=conv, sep=",", header=True, expected=exp, wider=wider)
        names.append(name)
    c.add("enc_utf16le_nobom_01.csv", "id,v\n1,x\n2,y\n".encode("utf-16-le"), cat="encoding", sub="utf-16",
          sep=",", header=True, expected=None)
    c.add("tail_plain_01.csv", "k,a,b\n9,p,p\n", cat="plain", sub="tail", sep=",", header=True,
          expected=[["9", "p", "p"]])
    c.groups.append(dict(name="quote_tails", files=names[:3] + ["tail_plain_01.csv"], header=True, delimiter=","))


# ------------------------------------------------------------------ folders
# Groups whose path lists name folders of the corpus (Spark reads a folder's visible
# files). The files of a folder are in the manifest (named by their path under the
# corpus, e.g. "fold_a_rfc_lf/03_bulk_rfc_017.csv", with "folder" set) but never read
# alone. A group of folders has "paths", the paths run.py gives in its one call, and
# "files", every file those paths hold (the hidden ones too: read, they give no rows);
# "expect" says why its reads may differ between builds where they may.
HEADER_DIFFERS = "may differ: header lines differ"


def _first_line_is(data, line):
    return data.startswith(line) and data[len(line):len(line) + 1] in (b"\n", b"\r")


def _eol_of(data):
    i = data.find(b"\n")
    return "crlf" if i > 0 and data[i - 1:i] == b"\r" else ("lf" if i >= 0 else "cr")


def gen_folders(c, rng, scale):
    """Folders of files for the groups of folders: copies of family files of one header
    line (each convention, CR LF and LF, a large file, empty and header-only files,
    hidden files), folders whose files' header lines differ (header=True and False),
    folders holding folders, and folders named with a closing "/". Written after every
    other file and group with a generator of its own, so the rest of the corpus stays
    as it was."""
    folders = {}

    def put(folder, fname, data, **kw):
        (CORPUS / folder).mkdir(parents=True, exist_ok=True)
        kw.setdefault("sep", ",")
        e = c.add(folder + "/" + fname, data, **kw)
        e["folder"] = folder.split("/")[0]
        folders.setdefault(e["folder"], []).append(e["name"])
        return e

    def n_files(k):
        return max(2, int(round(k * scale)))

    # the files of the family layout (those of many-file groups too) whose first line is
    # the family's bare header line
    head = ",".join(FAMILY_HEADER).encode()
    pool = {}
    for f in c.files:
        if not (f["family"] or f["bulk"]) or f["large"] or f["wider"] is not None or f["sep"] != "," or not f["header"] \
                or f["expected"] is None or f.get("folder"):
            continue
        data = local(f["name"]).read_bytes()
        if not _first_line_is(data, head):
            continue
        conv = {"rfc": "rfc", "backslash": "bs", "plain": "plain"}[f["cat"]]
        pool.setdefault((conv, _eol_of(data)), []).append(f["name"])
    for key in pool:
        pool[key].sort()

    def copies(folder, keys, k, sub=None, known=True):
        names = []
        for key in keys:
            names += pool.get(key, [])
        for i, src in enumerate(rng.sample(names, min(k, len(names)))):
            f = next(x for x in c.files if x["name"] == src)
            put(folder if sub is None else folder + "/" + sub, "%02d_%s" % (i, src), local(src).read_bytes(),
                cat=f["cat"], sub="folder-copy", header=True, expected=f["expected"] if known else None,
                family=True, note="copy of " + src)

    # (a) one header line in every file
    for conv in ("rfc", "bs", "plain"):
        for eol in ("lf", "crlf"):
            copies("fold_a_%s_%s" % (conv, eol), [(conv, eol)], n_files(6))
    copies("fold_a_mixed", [(k, e) for k in ("rfc", "bs", "plain") for e in ("lf", "crlf")], n_files(8))
    # one large file (RFC 4180, CR LF) among small ones
    buf = io.StringIO(newline="")
    w = csv.writer(buf, lineterminator="\r\n")
    w.writerow(FAMILY_HEADER)
    rows = []
    target = max(1, int(round(3 * scale))) << 20
    while buf.tell() < target:
        r = [str(len(rows) + 1), tricky(rng), tricky(rng), rng.choice(WORDS), num(rng)]
        w.writerow(r)
        rows.append(r)
    put("fold_a_large", "large_rfc.csv", buf.getvalue(), cat="rfc", sub="folder-large", header=True,
        expected=rows, family=True, large=True)
    copies("fold_a_large", [("rfc", "crlf")], n_files(4))
    # an empty file and a header-only file beside the others
    copies("fold_a_empties", [("rfc", "lf")], n_files(3))
    put("fold_a_empties", "empty.csv", "", cat="edge", sub="folder-empty", header=True, expected=[])
    put("fold_a_empties", "header_only.csv", ",".join(FAMILY_HEADER) + "\n", cat="edge", sub="folder-header-only",
        header=True, expected=[])
    # files Spark leaves out of a folder: names beginning with "_" or "."
    copies("fold_a_hidden", [("bs", "lf")], n_files(3))
    put("fold_a_hidden", "_SUCCESS", "", cat="plain", sub="folder-hidden", header=True, expected=[])
    put("fold_a_hidden", ".part-00000.csv.crc", b"crc\x00\x00\x00\x02\x00\x8e\x1d\x4a\x07", cat="plain",
        sub="folder-hidden", header=True, expected=[])
    put("fold_a_hidden", "_hidden_rows.csv", write_plain([["1", "a", "b", "kilo", "1.5"]], FAMILY_HEADER, ",", "\n"),
        cat="plain", sub="folder-hidden", header=True, expected=[])
    put("fold_a_hidden", ".hidden_rows.csv", write_plain([["2", "c", "d", "lima", "2.5"]], FAMILY_HEADER, ",", "\n"),
        cat="plain", sub="folder-hidden", header=True, expected=[])

    # (b) header lines that differ: each file's values in its own columns' order
    def value_of(conv):
        if conv == "plain":
            return lambda r: r.choice(WORDS + PLAIN_EXTRA)
        if conv == "bs":
            return lambda r: r.choice(BS_CONTEXTS + WORDS)
        return tricky

    def differing(folder, conv, eol, variants, header=True):
        for i, var in enumerate(variants):
            cols = list(FAMILY_HEADER)
            if var == "reorder":
                while cols == FAMILY_HEADER:
                    rng.shuffle(cols)
            elif var == "missing":
                cols.remove(rng.choice(["t1", "t2", "n"]))
            elif var == "extra":
                cols.insert(rng.randint(1, len(cols)), "x")
            value = value_of(conv)
            rows = []
            for k in range(rng.randint(1, 12)):
                v = dict(id=str(k + 1), t1=value(rng), t2=value(rng), t3=rng.choice(WORDS), n=num(rng),
                         x=rng.choice(WORDS))
                rows.append([v[h] for h in cols])
            names = [h.upper() for h in cols] if var == "capitals" else cols
            if conv == "plain":
                body = write_plain(rows, None, ",", eol)
            elif conv == "bs":
                body = write_backslash(rows, None, ",", eol)
            else:
                body = write_csv_module(rows, None, ",", csv.QUOTE_MINIMAL, eol)
            if var == "quoted":
                line = ",".join('"%s"' % h for h in names)
            else:
                line = ",".join(names)
            text = line + eol + body
            exp = expected_rows(names, rows) if header else expected_rows(None, [names] + rows)
            e = put(folder, "%02d_%s_%s.csv" % (i, var, conv), text, cat={"bs": "backslash"}.get(conv, conv),
                    sub="folder-header-" + var, header=header, expected=exp)
            e["columns"] = names

    differing("fold_b_reorder", "rfc", "\n", ["same", "reorder", "same", "reorder"])
    differing("fold_b_missing", "bs", "\n", ["same", "missing", "same"])
    differing("fold_b_extra", "plain", "\r\n", ["same", "extra", "same"])
    differing("fold_b_capitals", "rfc", "\r\n", ["same", "capitals", "same"])
    differing("fold_b_quoted", "rfc", "\n", ["same", "same", "quoted"])
    differing("fold_b_all", "rfc", "\n", ["same", "reorder", "missing", "extra", "capitals", "quoted", "same"])
    differing("fold_b_noheader", "rfc", "\n", ["same", "reorder", "capitals", "quoted"], header=False)

    # (c) folders holding folders: Spark reads "k=v" folders as partitions, others it may
    # leave out (their files' values are not taken as known: the builds are compared)
    copies("fold_c_nested", [("rfc", "lf")], n_files(3))
    copies("fold_c_nested", [("rfc", "lf")], n_files(2), sub="sub", known=False)
    copies("fold_c_onlysub", [("bs", "lf")], n_files(2), sub="a", known=False)
    copies("fold_c_onlysub", [("bs", "lf")], n_files(2), sub="b", known=False)
    for day in (1, 2):
        copies("fold_c_partition", [("plain", "lf")], n_files(2), sub="day=%d" % day)
    for e in c.files:
        if e.get("folder") == "fold_c_partition":
            # Spark gives the partition's value as a last column
            day = e["name"].split("/")[1].split("=")[1]
            e["expected"] = [r + [day] for r in e["expected"]]

    # the groups
    def grp(name, members, header=True, expect=None, delimiter=","):
        paths, files = [], []
        for m in members:
            assert m.rstrip("/") in folders or m in c.names, m
            if m.rstrip("/") in folders:
                paths.append(lake_path(m))
                files += folders[m.rstrip("/")]
            else:
                paths.append(lake_path(m))
                files.append(m)
        g = dict(name=name, paths=paths, files=files, header=header, delimiter=delimiter)
        if expect:
            g["expect"] = expect
        c.groups.append(g)

    fam = sorted(f["name"] for f in c.files if f["family"] and not f["large"] and f["wider"] is None
                 and not f["bulk"] and not f.get("folder") and f["expected"] is not None)
    fam_rfc = [n for n in fam if n.startswith("rfc_")]
    fam_bs = [n for n in fam if n.startswith(("bsr_", "spark_"))]
    for folder in sorted(folders):
        if folder.startswith(("fold_a_", "fold_c_")):
            grp("folder_" + folder[5:], [folder])
        elif folder == "fold_b_noheader":
            grp("folder_b_noheader", [folder], header=False)
        else:
            grp("folder_" + folder[5:], [folder], expect=HEADER_DIFFERS)
    grp("folder_mix_files_1", ["fold_a_rfc_lf"] + rng.sample(fam_rfc, 2) + rng.sample(fam_bs, 2))
    grp("folder_mix_files_2", rng.sample(fam_bs, 1) + ["fold_a_bs_crlf/"] + rng.sample(fam_rfc, 1) + ["fold_a_plain_lf"])
    grp("folder_mix_two", ["fold_a_rfc_crlf", "fold_a_bs_lf"])
    grp("folder_mix_hidden_empties", ["fold_a_hidden", "fold_a_empties/"] + rng.sample(fam_rfc, 1))
    grp("folder_mix_headers", rng.sample(fam_rfc, 1) + ["fold_b_reorder"] + rng.sample(fam_bs, 1),
        expect=HEADER_DIFFERS)
    # (d) the same folders named with a closing "/"
    grp("folder_slash_a_rfc_lf", ["fold_a_rfc_lf/"])
    grp("folder_slash_a_hidden", ["fold_a_hidden/"])
    grp("folder_slash_c_nested", ["fold_c_nested/"])
    grp("folder_slash_b_reorder", ["fold_b_reorder/"], expect=HEADER_DIFFERS)
    grp("folder_slash_b_noheader", ["fold_b_noheader/"], header=False)


def gen_encoding(c):
    rows = [["1", "café"], ["2", "naïve"]]
    c.add("enc_latin1_01.csv", write_plain(rows, ["id", "v"], ",", "\n"), cat="encoding", sub="latin-1",
          sep=",", header=True, expected=None, encoding="latin-1")
    c.add("enc_latin1_02.csv", write_csv_module([["1", 'a "ç" b']], ["id", "v"], ",", csv.QUOTE_MINIMAL, "\n"),
          cat="encoding", sub="latin-1", sep=",", header=True, expected=None, encoding="latin-1")
    c.add("enc_bom_01.csv", "\ufeffid,v\n1,x\n", cat="encoding", sub="utf-8-bom", sep=",", header=True,
          expected=[["1", "x"]])
    c.add("enc_utf16_01.csv", "id,v\n1,x\n".encode("utf-16"), cat="encoding", sub="utf-16", sep=",",
          header=True, expected=None)
    c.add("empty_01.csv", "", cat="edge", sub="empty", sep=",", header=True, expected=[])
    c.add("empty_02.csv", "a,b\n", cat="edge", sub="header-only", sep=",", header=True, expected=[])
    c.add("empty_03.csv", "a,b", cat="edge", sub="header-only-noeol", sep=",", header=True, expected=[])
    c.add("edge_blanklines.csv", "a,b\n1,x\n\n2,y\n\n", cat="edge", sub="blank-lines", sep=",", header=True,
          expected=[["1", "x"], ["2", "y"]])
    c.add("edge_onecol.csv", 'a\n"x ""y"""\n\\\n', cat="edge", sub="one-column", sep=",", header=True,
          expected=[['x "y"'], ["\\"]])


def gen_spark(c, rng, per_variant):
    """Files written by Spark's own CSV writer (backslash-escaped quotes by default)."""
    if str(REPO) not in sys.path:
        sys.path.insert(0, str(REPO))
    from pyspark.sql import types as T
    from standins import sparkconf

    spark = sparkconf.local_session("velmora-csv-compare-gen", str(LAKE), str(STATE / "ms-gen"),
                                    extra={"spark.sql.shuffle.partitions": "4"})
    schema = T.StructType([T.StructField("fid", T.IntegerType())] +
                          [T.StructField(n, T.StringType()) for n in FAMILY_HEADER])
    tmp = CORPUS_DIR / "spark-tmp"
    k = 0
    for sep in SEPS:
        for header in (True, False):
            for trim in (True, False):
                for quote_all in (False, True):
                    data = []
                    files = []
                    for f in range(per_variant):
                        rows = family_rows(rng, rng.randint(1, 15))
                        files.append(rows)
                        data += [[f] + r for r in rows]
                    df = spark.createDataFrame(data, schema).coalesce(1)
                    out = tmp / ("v%d" % k)
                    if out.exists():
                        shutil.rmtree(out)
                    w = df.write.partitionBy("fid").option("header", header).option("sep", sep)
                    if not trim:
                        w = w.option("ignoreLeadingWhiteSpace", False).option("ignoreTrailingWhiteSpace", False)
                    if quote_all:
                        w = w.option("quoteAll", True)
                    w.csv("file://" + str(out))
                    for f, rows in enumerate(files):
                        parts = sorted((out / ("fid=%d" % f)).glob("part-*.csv"))
                        assert len(parts) == 1, parts
                        name = "spark_%03d_%s_%s_%s%s.csv" % (k * per_variant + f, SEPNAME[sep], "h" if header else "n",
                                                             "trim" if trim else "keep", "_qall" if quote_all else "")
                        text = parts[0].read_bytes()
                        c.add(name, text, cat="backslash", sub="spark-writer", sep=sep, header=header,
                              expected=expected_rows(FAMILY_HEADER if header else None, rows),
                              family=(sep == "," and header))
                    k += 1
    shutil.rmtree(tmp, ignore_errors=True)
    spark.stop()


def gen_large(c, rng, mb):
    """Three large files of the family layout: RFC, backslash-escaped, plain."""
    target = mb << 20
    for kind in ("rfc", "backslash", "plain"):
        buf = io.StringIO(newline="")
        rows = []
        i = 0
        if kind == "rfc":
            w = csv.writer(buf, lineterminator="\r\n")
            w.writerow(FAMILY_HEADER)
        else:
            buf.write(",".join(FAMILY_HEADER) + "\n")
        while buf.tell() < target:
            if kind == "plain":
                r = [str(i + 1), rng.choice(WORDS + PLAIN_EXTRA), rng.choice(WORDS), rng.choice(WORDS), num(rng)]
                buf.write(",".join(r) + "\n")
            elif kind == "rfc":
                r = [str(i + 1), tricky(rng), tricky(rng), rng.choice(WORDS), num(rng)]
                w.writerow(r)
            else:
                r = [str(i + 1), rng.choice(BS_CONTEXTS + WORDS), rng.choice(BS_CONTEXTS + WORDS),
                     rng.choice(WORDS), num(rng)]
                buf.write(",".join(bs_field(v, ",") for v in r) + "\n")
            rows.append(r)
            i += 1
        c.add("large_%s.csv" % kind, buf.getvalue(), cat=kind if kind != "plain" else "plain",
              sub="large", sep=",", header=True, expected=rows, family=True, large=True)


def gen_bulk(c, rng):
    """Small files of the family layout read only in the groups of many files (never
    alone): RFC 4180, backslash-escaped, plain."""
    for j in range(300):
        q = rng.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL, csv.QUOTE_NONNUMERIC])
        rows = family_rows(rng, rng.randint(1, 12))
        if rng.random() < 0.3:
            text = write_pandas(rows, FAMILY_HEADER, ",", q, rng.choice(["\n", "\r\n"]))
        else:
            text = write_csv_module(rows, FAMILY_HEADER, ",", q, rng.choice(["\n", "\r\n"]))
        c.add("bulk_rfc_%03d.csv" % j, text, cat="rfc", sub="bulk", sep=",", header=True,
              expected=expected_rows(FAMILY_HEADER, rows), bulk=True)
    for j in range(300):
        def value(r):
            return r.choice(BS_CONTEXTS + WORDS)
        rows = family_rows(rng, rng.randint(1, 12), value)
        text = write_backslash(rows, FAMILY_HEADER, ",", rng.choice(["\n", "\r\n"]), rng.random() < 0.3)
        c.add("bulk_bs_%03d.csv" % j, text, cat="backslash", sub="bulk", sep=",", header=True,
              expected=expected_rows(FAMILY_HEADER, rows), bulk=True)
    for j in range(150):
        rows = family_rows(rng, rng.randint(1, 12), lambda r: r.choice(WORDS + PLAIN_EXTRA))
        c.add("bulk_plain_%03d.csv" % j, write_plain(rows, FAMILY_HEADER, ",", "\n"), cat="plain", sub="bulk",
              sep=",", header=True, expected=expected_rows(FAMILY_HEADER, rows), bulk=True)


def make_groups(c, rng):
    fam = [f for f in c.files if f["family"] and not f["large"] and f["wider"] is None and not f["bulk"]]
    bulk = {}
    for f in c.files:
        if f["bulk"]:
            bulk.setdefault(f["cat"], []).append(f["name"])
    by = {}
    for f in fam:
        by.setdefault(f["cat"], []).append(f["name"])
    groups = []
    # mixed groups of the family layout: both conventions and plain files
    for g in range(40):
        n = rng.randint(2, 8)
        names = rng.sample(by["rfc"], rng.randint(1, n - 1))
        names += rng.sample(by["backslash"], n - len(names))
        if rng.random() < 0.5 and by.get("plain"):
            names.append(rng.choice(by["plain"]))
        rng.shuffle(names)
        groups.append(dict(name="mixed_%02d" % g, files=names, header=True, delimiter=","))
    # one convention each
    for conv in ("rfc", "backslash", "plain"):
        for g in range(5):
            pool = by.get(conv, [])
            if len(pool) < 2:
                continue
            names = rng.sample(pool, min(len(pool), rng.randint(2, 10)))
            groups.append(dict(name="only_%s_%02d" % (conv, g), files=names, header=True, delimiter=","))
    # many small files
    allfam = by["rfc"] + by["backslash"] + by.get("plain", [])
    groups.append(dict(name="many_mixed_300", files=bulk["rfc"][:120] + bulk["backslash"][:120] + bulk["plain"][:60],
                       header=True, delimiter=",", timed=True))
    groups.append(dict(name="many_rfc_300", files=bulk["rfc"], header=True, delimiter=",", timed=True))
    groups.append(dict(name="many_backslash_300", files=bulk["backslash"], header=True, delimiter=",", timed=True))
    # large files: together, and with small ones of both conventions
    large = [f["name"] for f in c.files if f["large"]]
    groups.append(dict(name="large_all", files=large, header=True, delimiter=",", timed=True))
    groups.append(dict(name="large_mixed_small", files=large + rng.sample(by["rfc"], 5) + rng.sample(by["backslash"], 5),
                       header=True, delimiter=",", timed=True))
    # a group with a refused member: a wider row, and text that is not UTF-8
    wid = [f["name"] for f in c.files if f["cat"] == "width" and f["wider"] and f["sep"] == "," and f["header"]]
    for k, w in enumerate(wid[:3]):
        groups.append(dict(name="refused_wider_%d" % k, files=rng.sample(by["rfc"], 2) + [w] +
                           rng.sample(by["backslash"], 2), header=True, delimiter=",", mixed_layout=True))
    groups.append(dict(name="refused_latin1", files=rng.sample(by["rfc"], 2) + ["enc_latin1_01.csv"] +
                       rng.sample(by["backslash"], 1), header=True, delimiter=",", mixed_layout=True))
    # ambiguous files together with ordinary ones
    amb = [f["name"] for f in c.files if f["cat"] == "ambiguous" and f["expected"] is not None and f["sep"] == ","]
    for k in range(4):
        groups.append(dict(name="ambiguous_%d" % k, files=rng.sample(amb, 3) + rng.sample(by["rfc"], 1) +
                           rng.sample(by["backslash"], 1), header=True, delimiter=",", mixed_layout=True))
    # headerless semicolon groups (any layout of 3 columns is not guaranteed: random layout
    # files are grouped by their column count)
    for conv_mix in range(6):
        sep = SEPS[conv_mix % 4]
        cands = [f for f in c.files if not f["large"] and f["sep"] == sep and not f["header"]
                 and f["cat"] in ("rfc", "backslash", "plain") and f["expected"]]
        bywidth = {}
        for f in cands:
            bywidth.setdefault(len(f["expected"][0]), []).append(f)
        for width, fs in sorted(bywidth.items()):
            cats = {f["cat"] for f in fs}
            if len(fs) >= 3 and len(cats) >= 2:
                pick = rng.sample(fs, min(len(fs), 6))
                groups.append(dict(name="headerless_%s_w%d_%d" % (SEPNAME[sep], width, conv_mix),
                                   files=[f["name"] for f in pick], header=False, delimiter=DELIM_SETTING[sep]))
                break
    c.groups = groups


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--large-mb", type=int, default=60, help="size of each of the three large files (MB)")
    ap.add_argument("--no-spark", action="store_true", help="leave out the files of Spark's CSV writer")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the number of random files")
    a = ap.parse_args()
    if a.large_mb < 1:
        ap.error("--large-mb must be at least 1, not %d" % a.large_mb)
    if a.scale <= 0:
        ap.error("--scale must be above 0, not %s" % a.scale)
    rng = random.Random(a.seed)
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    CORPUS.mkdir(parents=True)
    CORPUS_DIR.mkdir(parents=True, exist_ok=True)
    for old in CORPUS_DIR.glob("expected-*.jsonl"):
        old.unlink()
    c = Corpus()
    s = a.scale
    gen_rfc(c, rng, int(250 * s))
    gen_rfc_targeted(c, rng)
    gen_backslash_hand(c, rng, int(200 * s))
    gen_plain(c, rng, int(80 * s))
    gen_widths(c, rng)
    gen_ambiguous(c)
    gen_encoding(c)
    if not a.no_spark:
        gen_spark(c, rng, max(2, int(5 * s)))
    gen_large(c, rng, a.large_mb)
    gen_bulk(c, random.Random(a.seed + 1))
    make_groups(c, rng)
    gen_quote_tails(c)
    gen_folders(c, random.Random(a.seed + 2), s)
    MANIFEST.write_text(json.dumps(dict(seed=a.seed, files=c.files, groups=c.groups), indent=0))
    cats = {}
    for f in c.files:
        cats[f["cat"]] = cats.get(f["cat"], 0) + 1
    print("files", len(c.files), cats, "groups", len(c.groups), "manifest", MANIFEST)


if __name__ == "__main__":
    main()
