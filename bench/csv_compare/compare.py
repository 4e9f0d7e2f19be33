"""Compares what builds of velmora's csv/txt reader read of the corpus against the values
the writers wrote and against each other; prints a Markdown report and writes every
finding to .local/csv-compare/findings.json.

    python3 bench/csv_compare/compare.py [--examples 4] [REF ...] TEST
    python3 bench/csv_compare/compare.py old new > report.md

The builds are named as run.py --build named them (.local/csv-compare/results/NAME.json):
the last one is the build under test, the others are references, oldest first (the first
is the build before the change; the last reference, the one just before the build under
test, gives the types to keep). Without names: every results/*.json, oldest first.

Checks of the build under test ("TEST"; "REF" is any reference):
  rfc      every RFC 4180 file (csv module, pandas, targeted, RFC ambiguous, edge) reads
           exactly in TEST: values equal the written ones (an empty text reads as null in
           every build), and TEST's types equal the last reference's.
  refs     every file that a reference read right reads right in TEST, with the last
           reference's types.
  plain    plain files read right in TEST.
  width    a file with a record wider than its header line is refused by TEST with a
           ValueError naming the file and the line; rows with fewer fields read padded.
  crash    TEST raises nothing but ValueError refusals (wider records, not UTF-8).
  groups   a group reads in TEST as its files read alone (values), succeeds unless a member
           is refused (then ValueError naming just the refused members), types as the
           last reference's group read. A group of folders (gen.py's "paths") reads no
           file it does not list and as the last reference read it (every file's rows).
           A group whose "expect" says its reads may differ (files of one folder with
           different header lines) is listed apart: each build's outcome, and how many
           members hold their values in the columns their own header line names.
"""

import argparse
import decimal
import json
import math
import sys
from collections import Counter, defaultdict
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
STATE = REPO / ".local" / "csv-compare"
LAKE = STATE / "lake"
CORPUS_DIR = STATE / "corpus"
MANIFEST = CORPUS_DIR / "manifest.json"
RESULTS = STATE / "results"
FINDINGS = STATE / "findings.json"
# the header line of gen.py's family files (a file of another header line names its own)
FAMILY_HEADER = ["id", "t1", "t2", "t3", "n"]


def result_path(build):
    return RESULTS / (build + ".json")


def default_builds():
    """Every build with results, oldest first."""
    return [p.stem for p in sorted(RESULTS.glob("*.json"), key=lambda p: p.stat().st_mtime)]


def load(builds):
    """The manifest, and per build its meta data and its reads (units)."""
    man = json.loads(MANIFEST.read_text())
    res, meta = {}, {}
    for b in builds:
        data = json.loads(result_path(b).read_text())
        units = data["units"]
        for u in units.values():
            if "rows_file" in u:
                u["rows_file"] = str(rows_file_path(b, u["rows_file"]))
        res[b] = units
        meta[b] = data.get("meta", {})
    return man, res, meta


def rows_file_path(build, name):
    """The side file of a large read: run.py names it relative to the results folder;
    older results name it by an absolute path, whose file may since have been copied
    into this build's rows folder."""
    p = Path(name)
    if not p.is_absolute():
        return RESULTS / p
    local = RESULTS / (build + "-rows") / p.name
    return local if local.exists() else p


_side_cache = {}
# side files of reads that are gone: {path: read}; such a read counts as not known
MISSING_ROWS = {}


def rows_of(unit, fname):
    """The rows `unit` (a result) read of file `fname`, in order; None when the read
    failed or its side file is gone."""
    if unit.get("status") != "ok":
        return None
    if "rows_file" in unit:
        key = unit["rows_file"]
        if key in MISSING_ROWS:
            return None
        if key not in _side_cache:
            _side_cache.clear()
            if not Path(key).is_file():
                MISSING_ROWS[key] = unit.get("unit")
                return None
            d = defaultdict(list)
            with open(key) as fh:
                for line in fh:
                    n, r = json.loads(line)
                    d[n].append(r)
            _side_cache[key] = d
        return _side_cache[key].get(fname, [])
    return unit["rows_by_file"].get(fname, [])


def rows_missing(unit):
    """Whether `unit` read without error but its rows are gone."""
    if unit is None or unit.get("status") != "ok" or "rows_file" not in unit:
        return False
    key = unit["rows_file"]
    if key not in MISSING_ROWS and not Path(key).is_file():
        MISSING_ROWS[key] = unit.get("unit")
    return key in MISSING_ROWS


_expected_cache = {}


def expected_of(f):
    """The rows written to file `f` (of the manifest); None when not known."""
    if not f.get("expected_file"):
        return f["expected"]
    p = Path(f["expected_file"])
    local = CORPUS_DIR / p.name
    if local.exists() or not p.is_absolute():
        p = local
    key = str(p)
    if key not in _expected_cache:
        _expected_cache.clear()
        with open(p) as fh:
            _expected_cache[key] = [json.loads(l) for l in fh]
    return _expected_cache[key]


def crlf(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def eq_value(r, w, dtype, loose=False):
    """Whether read value `r` (JSON form, of Spark type `dtype`) is written text `w`.
    loose: line breaks inside a text compare as LF (Spark's parser turns CR LF and CR
    inside quoted values into LF in every build)."""
    if w is None or w == "":
        return r is None
    if r is None:
        return False
    try:
        if dtype == "string":
            if loose and isinstance(r, str):
                return crlf(r) == crlf(w)
            return r == w
        if dtype in ("int", "bigint", "smallint", "tinyint"):
            return isinstance(r, int) and not isinstance(r, bool) and r == int(w)
        if dtype in ("double", "float"):
            if isinstance(r, dict):
                return r.get("float") == "NaN" and w.strip().lower() == "nan"
            return float(w) == r
        if dtype == "boolean":
            return r == (w.strip().lower() == "true")
        if dtype.startswith("decimal"):
            return decimal.Decimal(r["decimal"]) == decimal.Decimal(w)
        if dtype == "date":
            return r.get("date") == w
        if dtype.startswith("timestamp"):
            return r.get("timestamp", "").startswith(w.replace("T", " ")[:19])
    except (ValueError, TypeError, KeyError, decimal.InvalidOperation, AttributeError):
        return False
    return str(r) == w


def eq_read(a, b):
    """Two read values (JSON forms), numbers compared as numbers."""
    if isinstance(a, bool) or isinstance(b, bool):
        return a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) == float(b)
    return a == b


def first_mismatch(rows, exp, dtypes, loose=True):
    """None when `rows` are `exp`; else (index, read row, written row)."""
    if rows is None:
        return ("error", None, None)
    n = max(len(rows), len(exp))
    for i in range(n):
        r = rows[i] if i < len(rows) else None
        w = exp[i] if i < len(exp) else None
        if r is None or w is None or len(r) != len(w) or not all(
                eq_value(rv, wv, dt, loose) for rv, wv, dt in zip(r, w, dtypes)):
            return (i, r, w)
    return None


def same_rows(x, y):
    if x is None or y is None:
        return x is y
    if len(x) != len(y):
        return False
    return all(len(a) == len(b) and all(eq_read(p, q) for p, q in zip(a, b)) for a, b in zip(x, y))


def same_outcome(x, y, name):
    """Whether two single-file reads came out the same (values, or the same exception class)."""
    if x is None or y is None:
        return False
    if x.get("status") != y.get("status"):
        return False
    if x.get("status") != "ok":
        return x.get("exc_class") == y.get("exc_class")
    return same_rows(rows_of(x, name), rows_of(y, name))


def brief(unit):
    if unit is None:
        return "not run"
    if unit.get("status") != "ok":
        return "%s: %s" % (unit.get("exc_class"), unit.get("exc_msg", "")[:300])
    return "ok %s" % (unit.get("dtypes"),)


def content(f, limit=600):
    """The start of file `f` as it is in the lake."""
    p = LAKE / f["path"].lstrip("/")
    try:
        data = p.read_bytes()
    except FileNotFoundError:
        return "(not in the lake: %s)" % p
    text = data[:limit].decode("utf-8", "replace")
    out = repr(text) + (" ... (%d bytes)" % len(data) if len(data) > limit else "")
    if f.get("bytes") is not None and len(data) != f["bytes"]:
        out += " (the lake's file has %d bytes, the manifest says %d: not the file that was read?)" % (
            len(data), f["bytes"])
    return out


def kind_order(kind):
    order = ["crash", "refused", "wrong", "wider-read", "width-message", "types", "test-vs-ref", "group-crash",
             "group-refused", "group-refusal", "group-wrong", "group-vs-alone", "group-vs-ref", "group-types",
             "none-right"]
    return order.index(kind) if kind in order else 99


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="*", metavar="BUILD",
                    help="references then the build under test (default: every results/*.json, oldest first)")
    ap.add_argument("--examples", type=int, default=4, help="examples shown per kind of finding")
    a = ap.parse_args()
    if not MANIFEST.exists():
        ap.error("no corpus: %s is missing (run bench/csv_compare/gen.py)" % MANIFEST)
    builds = a.builds or default_builds()
    if not builds:
        ap.error("no results in %s (run bench/csv_compare/run.py --build NAME)" % RESULTS)
    twice = sorted(b for b, k in Counter(builds).items() if k > 1)
    if twice:
        ap.error("builds named more than once: %s" % ", ".join(twice))
    missing = [b for b in builds if not result_path(b).is_file()]
    if missing:
        ap.error("no results for build %s: %s" % (", ".join(missing), ", ".join(str(result_path(b)) for b in missing)))
    test = builds[-1]
    refs = builds[:-1]
    first = refs[0] if refs else None      # the build before the change
    prev = refs[-1] if refs else None      # the build just before the one under test
    man, res, meta = load(builds)
    files = {f["name"]: f for f in man["files"]}
    findings = []          # unintended
    crs = []             # values whose CR / CR LF read as LF
    intended = []        # differences that are intended
    stats = defaultdict(Counter)

    def single(b, name):
        return res[b].get("single:" + name)

    # whether a build read a file right alone (None: nothing known of the file), and the
    # first strict mismatch (line breaks as written); worked out when first asked
    right = {b: {} for b in builds}
    strict = {b: {} for b in builds}

    def judge(b, name):
        if name not in right[b]:
            exp = expected_of(files[name])
            u = single(b, name)
            if exp is None or u is None or u.get("status") != "ok":
                right[b][name] = False if exp is not None else None
            elif rows_missing(u):
                right[b][name] = None
            else:
                rows = rows_of(u, name)
                right[b][name] = first_mismatch(rows, exp, u["dtypes"]) is None
                strict[b][name] = first_mismatch(rows, exp, u["dtypes"], loose=False)
        return right[b][name]

    def strict_mismatch(b, name):
        judge(b, name)
        return strict[b].get(name)

    def finding(kind, f, why, unit=None, mismatch=None, extra=None):
        d = dict(kind=kind, file=f["name"], cat=f["cat"], sub=f["sub"], sep=f["sep"], header=f["header"],
                 why=why, builds={b: brief(single(b, f["name"])) for b in builds},
                 right={b: judge(b, f["name"]) for b in builds}, note=f.get("note"))
        if mismatch:
            i, r, w = mismatch
            d["row"] = i
            d["written"] = w
            d["read"] = {}
            for b in refs:
                u = single(b, f["name"])
                rows = rows_of(u, f["name"]) if u else None
                d["read"][b] = rows[i] if rows and isinstance(i, int) and i < len(rows) else None
            d["read"][test] = r
        if extra:
            d.update(extra)
        d["same_as"] = [b for b in refs if same_outcome(single(b, f["name"]), single(test, f["name"]), f["name"])]
        if not f["large"]:
            d["content"] = content(f)
        findings.append(d)

    for f in man["files"]:
        name, cat = f["name"], f["cat"]
        uc = single(test, name)
        if uc is None:
            continue
        if rows_missing(uc):
            stats[cat][test + " rows gone (not compared)"] += 1
            continue
        exp = expected_of(f)
        st = stats[cat]
        st["files"] += 1
        for b in builds:
            if judge(b, name):
                st[b + " right"] += 1
        c_ok = uc.get("status") == "ok"
        c_valueerror = uc.get("exc_class", "").startswith("ValueError")
        mism = first_mismatch(rows_of(uc, name), exp, uc.get("dtypes", [])) if (exp is not None) else None

        # crashes
        if not c_ok and not c_valueerror:
            finding("crash", f, "%s raised %s" % (test, uc.get("exc_class")))
            st[test + " crash"] += 1
            continue
        if not c_ok and c_valueerror:
            msg = uc.get("exc_msg", "")
            if f["wider"]:
                lines = range(f["wider"][0], f["wider"][1] + 1)
                named = f["path"] in msg
                line_ok = any(("line %d:" % n) in msg for n in lines)
                if named and line_ok:
                    intended.append(("%s refuses a file with a wider record" % test, name))
                    st[test + " refused wider (intended)"] += 1
                else:
                    finding("width-message", f, "refusal does not name the file and the line %s" % f["wider"])
                continue
            if "not UTF-8" in msg and f["cat"] == "encoding" and f["sub"] in ("latin-1", "utf-16"):
                intended.append(("%s refuses text that is not UTF-8" % test, name))
                st[test + " refused not UTF-8 (intended)"] += 1
                continue
            finding("refused", f, "%s refused a file it must read" % test)
            st[test + " refused wrongly"] += 1
            continue
        # the build under test read the file
        if f["wider"]:
            # read although a record is wider than the header line by the writer's
            # convention: allowed only when the other reading has no wider record
            # (then it reads that way); the rows must not be cut either way
            finding("wider-read", f, "%s read a file whose writer put a wider record at line %s" % (test, f["wider"]))
            st[test + " read a wider file"] += 1
            continue
        if exp is None:
            # nothing known: against the last reference
            ub = single(prev, name) if prev else None
            if ub and ub.get("status") == "ok" and not rows_missing(ub) and \
                    not same_rows(rows_of(ub, name), rows_of(uc, name)):
                finding("test-vs-ref", f, "%s and %s read different values of a file without known values"
                      % (test, prev))
            continue
        if mism is None:
            if strict_mismatch(test, name) is not None:
                st[test + " right but CR/CRLF in a value read as LF"] += 1
                crs.append((f, strict_mismatch(test, name), {b: strict_mismatch(b, name) is None for b in refs}))
            ub = single(prev, name) if prev else None
            if ub and ub.get("status") == "ok" and ub["dtypes"] != uc["dtypes"] and judge(prev, name):
                finding("types", f, "%s's types differ from %s's" % (test, prev),
                      extra=dict(dtypes={prev: ub["dtypes"], test: uc["dtypes"]}))
            if first and judge(first, name) is False:
                intended.append(("%s reads right what %s did not" % (test, first), name))
            continue
        # read wrong
        why = []
        if cat in ("rfc", "edge") or (cat == "ambiguous" and f["sub"] == "rfc"):
            why.append("RFC file not read exactly")
        for b in refs:
            if judge(b, name):
                why.append("%s read it right" % b)
        if cat == "plain":
            why.append("plain file")
        if not why:
            why.append("no build reads it right (writer's values unreachable?)")
            finding("none-right", f, "; ".join(why), mismatch=mism)
            st["no build right"] += 1
            continue
        finding("wrong", f, "; ".join(why), mismatch=mism)
        st[test + " wrong"] += 1

    def by_own_header(u, g):
        """(members read right, members known) of a group read `u`: each member's values in
        the read's columns its own header line names (letter case ignored), null in the
        others; None when the read failed."""
        if u is None or u.get("status") != "ok" or rows_missing(u):
            return None
        cols = [c.lower() for c in u["columns"]]
        right = known = 0
        for n in g["files"]:
            f = files[n]
            exp = expected_of(f)
            head = f.get("columns") or (FAMILY_HEADER if f["family"] or f["bulk"] else None)
            if exp is None or not f["header"] or head is None:
                continue
            known += 1
            at = {h.lower(): i for i, h in enumerate(head)}
            rows = rows_of(u, n)
            ok = rows is not None and len(rows) == len(exp) and all(h in cols for h in at)
            for r, w in zip(rows or [], exp) if ok else []:
                if len(r) != len(cols) or not all(eq_value(r[j], w[at[c]] if c in at else None, u["dtypes"][j], True)
                                                  for j, c in enumerate(cols)):
                    ok = False
                    break
            right += ok
        return right, known

    # ------------------------------------------------------------------ groups
    gstats = []
    apart = []
    for g in man["groups"]:
        key = "group:" + g["name"]
        us = {b: res[b].get(key) for b in builds}
        uc = us[test]
        if uc is None:
            continue
        refused = []
        for n in g["files"]:
            sc = single(test, n)
            if sc and sc.get("status") != "ok" and sc.get("exc_class", "").startswith("ValueError"):
                refused.append(n)
        row = dict(group=g["name"], files=len(g["files"]),
                   bytes=sum(files[n]["bytes"] for n in g["files"]),
                   builds={b: (None if us[b] is None else
                               (round(us[b].get("t_read", 0) + us[b].get("t_collect", 0), 1), us[b]["status"]))
                           for b in builds})
        gstats.append(row)

        def same_group_read(u):
            # A reference build read the group as the build under test did (a group of
            # folders: the files it does not list too).
            if u is None or u.get("status") != uc.get("status"):
                return False
            if uc.get("status") != "ok":
                return (u.get("exc_class"), u.get("exc_msg")) == (uc.get("exc_class"), uc.get("exc_msg"))
            names = list(g["files"])
            if g.get("paths"):
                if u.get("columns") != uc.get("columns"):
                    return False
                names += [n for n in (u.get("file_order") or []) + (uc.get("file_order") or []) if n not in names]
            return u.get("dtypes") == uc.get("dtypes") and all(
                same_rows(rows_of(u, n), rows_of(uc, n)) for n in names)

        def group_finding(kind, why, **extra):
            d = dict(kind=kind, file="(group) " + g["name"], cat="group", why=why,
                     builds={b: brief(us[b]) for b in builds}, members=g["files"][:12],
                     same_as=[b for b in refs if same_group_read(us[b])])
            d.update(extra)
            findings.append(d)

        if refused:
            msg = uc.get("exc_msg", "") if uc.get("status") != "ok" else ""
            if uc.get("status") == "ok":
                group_finding("group-refusal", "%s read a group with refused members %s" % (test, refused))
            elif not uc.get("exc_class", "").startswith("ValueError"):
                group_finding("group-crash", "%s raised %s on a group with refused members" % (test, uc.get("exc_class")))
            else:
                missing = [n for n in refused if files[n]["path"] not in msg]
                extra_named = [n for n in g["files"] if n not in refused and files[n]["path"] + " " in msg + " "]
                if missing or extra_named:
                    group_finding("group-refusal", "refusal names %s, misses %s" % (extra_named, missing))
                else:
                    intended.append(("%s refuses a group with a refused member" % test, g["name"]))
            continue
        if g.get("expect"):
            apart.append((g, us, same_group_read(us[prev]) if prev else None))
        if rows_missing(uc):
            continue
        if uc.get("status") != "ok":
            group_finding("group-crash" if not uc.get("exc_class", "").startswith("ValueError") else "group-refused",
                   "%s failed on a group of files it reads alone" % test)
            continue
        if g.get("expect"):
            continue
        ub = us[prev] if prev else None
        if g.get("paths"):
            unlisted = [n for n in uc.get("file_order") or [] if n not in files or n not in g["files"]]
            if unlisted:
                group_finding("group-wrong", "%s read rows of files the group's folders do not list: %s"
                              % (test, unlisted[:5]))
            if ub is not None and not rows_missing(ub) and not same_group_read(ub):
                group_finding("group-vs-ref", "%s read the group of folders otherwise than %s (%s)"
                              % (test, prev, brief(ub)))
        if ub and ub.get("status") == "ok" and ub["dtypes"] != uc["dtypes"]:
            group_finding("group-types", "%s's group types differ from %s's" % (test, prev),
                   dtypes={prev: ub["dtypes"], test: uc["dtypes"]})
        for n in g["files"]:
            f = files[n]
            exp = expected_of(f)
            rc = rows_of(uc, n)
            if exp is not None:
                m = first_mismatch(rc, exp, uc["dtypes"])
                if m is None:
                    continue
                alone_right = judge(test, n)
                others = {b: (us[b] is not None and us[b].get("status") == "ok" and not rows_missing(us[b]) and
                              first_mismatch(rows_of(us[b], n), exp, us[b]["dtypes"]) is None) for b in refs}
                if alone_right or any(others.values()) or f["cat"] in ("rfc", "plain"):
                    i, r, w = m
                    group_finding("group-wrong", "member %s read wrong in the group (alone: %s; in group %s)"
                           % (n, "right" if alone_right else "wrong",
                              ", ".join("%s %s" % (b, ok) for b, ok in others.items()) or "no reference"),
                           member=n, row=i, read={test: r}, written=w)
            else:
                sc = single(test, n)
                if sc and sc.get("status") == "ok" and not same_rows(rows_of(sc, n), rc):
                    group_finding("group-vs-alone", "member %s reads differently in the group than alone" % n, member=n)

    # ------------------------------------------------------------------ report
    FINDINGS.parent.mkdir(parents=True, exist_ok=True)
    FINDINGS.write_text(json.dumps(findings, indent=1, default=str))
    out = []
    if refs:
        out.append("# csv/txt reader: %s vs %s (%s under test)\n" % (", ".join(refs), test, test))
    else:
        out.append("# csv/txt reader: %s (no reference build)\n" % test)
    out.append("## Builds\n")
    out.append("| build | role | module | reads | finished |")
    out.append("|---|---|---|---|---|")
    for b in builds:
        role = "under test" if b == test else ("reference (before the change)" if b == first else "reference")
        m = meta[b]
        done = "partial (run not finished)" if m.get("partial") else (m.get("finished") or "?")
        out.append("| %s | %s | `%s` | %d | %s |" % (b, role, m.get("module", "?"), len(res[b]), done))
    out.append("")
    out.append("## Files compared, read alone\n")
    keys = ["files"] + [b + " right" for b in builds]
    cats = sorted(stats)
    extra_keys = sorted({k for c in cats for k in stats[c]} - set(keys))
    out.append("| category | " + " | ".join(keys + extra_keys) + " |")
    out.append("|---" * (1 + len(keys) + len(extra_keys)) + "|")
    for c in cats:
        out.append("| %s | " % c + " | ".join(str(stats[c].get(k, 0)) for k in keys + extra_keys) + " |")
    out.append("\n('right' = read without error and every value equals the value written; a file with a "
               "wider record has no right reading. Only the files %s read are counted.)\n" % test)
    out.append("## Intended differences\n")
    for k, v in sorted(Counter(k for k, _ in intended).items()):
        out.append("- %s: %d" % (k, v))
    out.append("\n## Unintended differences / findings (%d)\n" % len(findings))
    by = defaultdict(list)
    for d in findings:
        if prev is None:
            origin = "no reference"
        else:
            origin = ("same in %s" % prev) if prev in d.get("same_as", []) else ("only in %s" % test)
        by[(kind_order(d["kind"]), d["kind"], origin, d["cat"], d.get("sub", ""))].append(d)
    out.append("| kind | %s vs %s | category | files |" % (test, prev or "-"))
    out.append("|---|---|---|---|")
    for (_, kind, origin, cat, sub), ds in sorted(by.items()):
        out.append("| %s | %s | %s/%s | %d |" % (kind, origin, cat, sub, len(ds)))
    out.append("")
    for (_, kind, origin, cat, sub), ds in sorted(by.items()):
        out.append("### %s (%s) — %s/%s: %d" % (kind, origin, cat, sub, len(ds)))
        for d in ds[: a.examples]:
            out.append("- `%s`: %s" % (d["file"], d["why"]))
            for k in ("note", "content", "row", "written"):
                if d.get(k) is not None:
                    out.append("  - %s: `%s`" % (k, d[k]))
            for b, r in (d.get("read") or {}).items():
                if r is not None:
                    out.append("  - read %s: `%s`" % (b, r))
            for b, t in (d.get("dtypes") or {}).items():
                out.append("  - dtypes %s: `%s`" % (b, t))
            for k in ("member", "same_as"):
                if d.get(k) is not None:
                    out.append("  - %s: `%s`" % (k, d[k]))
            for b in builds:
                out.append("  - %s: %s" % (b, d["builds"][b]))
        if len(ds) > a.examples:
            out.append("- ... and %d more: %s" % (len(ds) - a.examples, ", ".join(d["file"] for d in ds[a.examples:][:40])))
        out.append("")
    out.append("## Line breaks inside values: CR LF and CR read as LF (%d files right otherwise)\n" % len(crs))
    same = Counter(tuple(sorted(b for b, ok in d.items() if not ok)) for _, _, d in crs)
    out.append("- references that do the same (not strictly right) on those files: %s" % dict(same))
    for f, m, _ in crs[:2]:
        out.append("- `%s` row %s: written `%r`, %s read `%r`" % (f["name"], m[0], m[2], test, m[1]))
    out.append("")
    out.append("## Groups: seconds (read + collect) and outcome per build\n")
    out.append("| group | files | MB | " + " | ".join(builds) + " |")
    out.append("|---" * (3 + len(builds)) + "|")
    for r in gstats:
        out.append("| %s | %d | %.1f | %s |" % (r["group"], r["files"], r["bytes"] / 2**20,
                                               " | ".join(str(r["builds"][b]) for b in builds)))
    tot = {b: sum(r["builds"][b][0] for r in gstats if r["builds"][b]) for b in builds}
    out.append("| total | | | %s |" % " | ".join("%.1f" % tot[b] for b in builds))
    if apart:
        out.append("\n## Groups whose reads may differ between builds (%d)\n" % len(apart))
        out.append("Not judged above. Per build: outcome, columns, and the members read in the columns their "
                   "own header line names (right/known).\n")
        out.append("| group | expect | " + " | ".join(builds) + " | %s as %s |" % (test, prev or "-"))
        out.append("|---" * (3 + len(builds)) + "|")
        for g, us, same in apart:
            cells = []
            for b in builds:
                u = us[b]
                own = by_own_header(u, g)
                if u is None:
                    cells.append("not run")
                elif u.get("status") != "ok":
                    cells.append("%s" % brief(u)[:160].replace("|", "/"))
                else:
                    cells.append("ok `%s` own header %s" % (",".join(u["columns"]),
                                                             "%d/%d" % own if own else "rows gone"))
            out.append("| %s | %s | %s | %s |" % (g["name"], g["expect"], " | ".join(cells),
                                                  "-" if same is None else ("same" if same else "differs")))
    if MISSING_ROWS:
        out.append("\n## Reads whose rows file is gone (taken as not known)\n")
        for path, unit in sorted(MISSING_ROWS.items()):
            out.append("- %s: `%s`" % (unit, path))
    print("\n".join(out))


if __name__ == "__main__":
    main()
