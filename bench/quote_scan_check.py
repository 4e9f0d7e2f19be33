"""Checks the csv/txt reader's quote scan against its parses on the driver.

The reader settles most files that hold a backslash before a quote by a scan of their
bytes (velmora._textscan.quote_verdict, in Spark's tasks) instead of parsing them both
ways with the CSV parser on the driver. Wherever the scan gives a verdict, it must be
what the parses give. This writes --texts random csv texts (seeded by --seed; values
quoted both ways, Windows paths, stray quotes and backslashes, blanks after closing
quotes, blank lines, short and wide records, LF or CR LF line ends, comma or tab),
scans each and parses each (velmora.delimfeed._parsed_verdicts), and prints how many
the scan settled and every text on which the two differ (exit status 1 then).

    source scripts/common.sh
    PYSPARK_PYTHON=$PWD/.local/venv/bin/python .local/venv/bin/python bench/quote_scan_check.py \\
        [--texts 5000] [--seed 1] [--batch 500] [--all-texts]

With --all-texts, texts without a backslash before a quote are kept too (the reader
scans only files holding one).
"""

from __future__ import annotations

import argparse
import collections
import random
import shutil
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchkit import bench_session  # noqa: E402

WORDS = ["a", "b c", "x1", "", " ", "C:\\data\\7\\", "it's", "24", "é", "#x", "a\tb"]


def field(rng: random.Random, sep: str, style: str) -> str:
    # Mostly the fields of the text's own style, now and then any field.
    if rng.random() < 0.08:
        kind = rng.randrange(14)
    elif style == "rfc":
        kind = rng.choice([0, 1, 1, 3, 13])
    else:
        kind = rng.choice([0, 2, 2, 13])
    word = rng.choice(WORDS)
    if kind == 0:
        return word
    if kind == 1:  # RFC 4180 quoting
        return '"' + (word + rng.choice(['"', sep, "\n", "\\", ""]) + word).replace('"', '""') + '"'
    if kind == 2:  # backslash escapes
        inner = word + rng.choice(['"', sep, "\n", "\\", ""]) + word
        return '"' + inner.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if kind == 3:  # a quoted Windows path, as RFC 4180 writes it
        return '"C:\\dir\\' + word.replace('"', '""') + '\\"'
    if kind == 4:  # backslash escapes left as they are (not doubled)
        return '"' + word + '\\"' + rng.choice(["", " x", sep, "\\"]) + '"'
    if kind == 5:  # blanks after the closing quote
        return '"' + word + '"' + rng.choice([" ", "\t", "  ", " x", " \"", "x"])
    if kind == 6:  # a stray quote
        return word + '"' + rng.choice(["", "y", " z"])
    if kind == 7:  # a quoted value holding a doubled quote after a backslash
        return '"' + word + '\\""' + rng.choice(["", "q"]) + '"'
    if kind == 8:  # blanks before a quoted value
        return " " + '"' + word + '"'
    if kind == 9:  # characters of the kinds that matter, at random
        return "".join(rng.choice(['"', "\\", "a", sep, " ", "\n"]) for _ in range(rng.randrange(1, 6)))
    if kind == 10:  # a quoted value never closed
        return '"' + word
    return word.replace('"', "")


def text(rng: random.Random, sep: str) -> str:
    style = rng.choice(["rfc", "backslash"])
    width = rng.randrange(1, 5)
    lines = []
    for _ in range(rng.randrange(1, 6)):
        n = width + rng.choice([0, 0, 0, 0, -1, 1]) if lines else width
        lines.append(sep.join(field(rng, sep, style) for _ in range(max(n, 1))))
        if rng.random() < 0.1:
            lines.append("")
    out = "\n".join(lines)
    if rng.random() < 0.7:
        out += "\n"
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--texts", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--all-texts", action="store_true")
    args = ap.parse_args()

    from velmora import _textscan, delimfeed

    spark, _, done = bench_session("quote-scan-check")
    rng = random.Random(args.seed)
    folder = Path(tempfile.mkdtemp(prefix="quote-scan-"))
    settled = collections.Counter()
    differing = []
    checked = 0
    try:
        while checked < args.texts:
            # One batch: one separator and one line end, so one parse call.
            sep = rng.choice([",", ",", "\t", ";"])
            crlf = rng.random() < 0.25
            texts = []
            while len(texts) < args.batch:
                t = text(rng, sep)
                if crlf:
                    t = t.replace("\n", "\r\n")
                if args.all_texts or '\\"' in t:
                    texts.append(t)
            scans = [_textscan.quote_verdict(t.encode("utf-8"), sep, 1 << 20) for t in texts]
            paths = []
            for i, t in enumerate(texts):
                p = folder / f"t{checked + i:06d}.csv"
                p.write_bytes(t.encode("utf-8"))
                paths.append(p.as_uri())
            parses = delimfeed._parsed_verdicts(spark, paths, sep, crlf)
            for t, s, p in zip(texts, scans, parses):
                settled[s.split(" ")[0]] += 1
                if s != "?" and s != p:
                    differing.append((sep, crlf, t, s, p))
            checked += len(texts)
            print(f"{checked} texts: settled {dict(settled)}, differing {len(differing)}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        done()
    for sep, crlf, t, s, p in differing[:40]:
        print(f"sep {sep!r} crlf {crlf}: scan {s!r}, parse {p!r}: {t!r}")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
