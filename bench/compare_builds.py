"""Two builds compared in one sitting: bench/many_files_bench.py run with each in turn.

    source scripts/common.sh
    python bench/compare_builds.py --old /path/to/old/venv/bin/python --new .local/venv/bin/python \\
        [--rounds 2] [-- many_files_bench options]

Each round runs the benchmark once with each build (which goes first alternates from
round to round, so a busier stretch of the machine falls on both), each run in a
process of its own with that build's Python as Spark's Python too. Prints, per group,
the best time of each build over the rounds, Spark's own read of the same files (best
over every run of either build) and the ratios, as a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent / "many_files_bench.py"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True, help="the Python of the old build")
    parser.add_argument("--new", required=True, help="the Python of the new build")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("rest", nargs="*", help="options of many_files_bench.py (after --)")
    args = parser.parse_args(argv)

    runs = {"old": [], "new": []}
    with tempfile.TemporaryDirectory(prefix="compare-builds-") as tmp:
        for r in range(args.rounds):
            order = ("old", "new") if r % 2 == 0 else ("new", "old")
            for build in order:
                python = getattr(args, build)
                out = Path(tmp) / f"{build}-{r}.json"
                print(f"round {r + 1}: {build} build ({python})", flush=True)
                env = dict(os.environ, PYSPARK_PYTHON=python)
                subprocess.run([python, str(BENCH), "--repeat", "1", *args.rest, "--json-out", str(out)],
                               env=env, check=True)
                runs[build].append(json.loads(out.read_text()))

    def best(build, group, sides):
        times = [run[group][side] for run in runs[build] for side in sides if side in run.get(group, {})]
        return min(times) if times else None

    groups = list(runs["new"][0])
    print()
    print(f"best of {args.rounds} rounds, old and new alternating")
    print()
    print("| group | old | new | Spark's own read | old / Spark | new / Spark |")
    print("|---|---|---|---|---|---|")
    for group in groups:
        ours = ("velmora", "velmora intake")
        old, new = best("old", group, ours[:1]) or best("old", group, ours), \
            best("new", group, ours[:1]) or best("new", group, ours)
        spark = [best(b, group, ("spark mergeSchema",)) or best(b, group, ("spark",)) for b in runs]
        spark = min(s for s in spark if s is not None)
        cell = lambda v: f"{v:.2f} s" if v is not None else "-"  # noqa: E731
        ratio = lambda v: f"{v / spark:.1f}" if v is not None else "-"  # noqa: E731
        print(f"| {group} | {cell(old)} | {cell(new)} | {cell(spark)} | {ratio(old)} | {ratio(new)} |")
        intake_old, intake_new = best("old", group, ("velmora intake",)), best("new", group, ("velmora intake",))
        if intake_old is not None and "velmora" in runs["new"][0][group]:
            print(f"| {group} (intake) | {cell(intake_old)} | {cell(intake_new)} | {cell(spark)} | "
                  f"{ratio(intake_old)} | {ratio(intake_new)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
