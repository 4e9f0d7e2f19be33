#!/usr/bin/env bash
# Reads the csv/txt comparison corpus with each build given, each in its own process
# (run.py), then compares them (compare.py, the last build under test) into
# .local/csv-compare/report.md of the checkout:
#
#   bash bench/csv_compare/run.sh [--gen] NAME=/path/to/python [NAME=/path/to/python ...]
#   bash bench/csv_compare/run.sh old=.local/venv-old/bin/python new=.local/venv/bin/python
#
# A build is the velmora installed in that python (run.py's docstring says how to make a
# venv for an older commit). --gen first writes the corpus again with gen.py (with
# GEN_ARGS, e.g. GEN_ARGS="--large-mb 5"); without a corpus gen.py runs anyway.
# SPARK_DRIVER_MEMORY (default 3g), JOBS (run.py --jobs, default 4) and RUN_ARGS (more
# run.py options, e.g. RUN_ARGS=--resume to keep the reads already in results/NAME.json
# after a lost JVM) are passed on. Logs: .local/csv-compare/logs/run-NAME.log.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/scripts/common.sh"
state="$repo/.local/csv-compare"
usage="usage: bash bench/csv_compare/run.sh [--gen] NAME=/path/to/python [NAME=/path/to/python ...]"

gen=0
if [ "${1:-}" = "--gen" ]; then
  gen=1
  shift
fi
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
names=()
pythons=()
for arg in "$@"; do
  name=${arg%%=*}
  py=${arg#*=}
  if [ "$name" = "$arg" ] || [ -z "$py" ]; then
    echo "not NAME=/path/to/python: $arg" >&2; echo "$usage" >&2; exit 2
  fi
  if ! [[ "$name" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]]; then
    echo "a build's name is letters, digits, '.', '_' or '-' (not first): $name" >&2; exit 2
  fi
  for seen in "${names[@]}"; do
    [ "$seen" != "$name" ] || { echo "build named twice: $name" >&2; exit 2; }
  done
  [ -x "$py" ] || { echo "build $name: no python at $py" >&2; exit 2; }
  names+=("$name")
  pythons+=("$(cd "$(dirname "$py")" && pwd)/$(basename "$py")")
done

# the machine is shared: a smaller driver heap than the quarter of memory sparkconf picks
export SPARK_DRIVER_MEMORY=${SPARK_DRIVER_MEMORY:-3g}
mkdir -p "$state/logs"
cd "$repo"

if [ $gen = 1 ] || [ ! -f "$state/corpus/manifest.json" ]; then
  echo "== gen $(date +%T)"
  # shellcheck disable=SC2086 # GEN_ARGS is a list of options
  "$PY" "$here/gen.py" ${GEN_ARGS:-} || { echo "gen.py failed" >&2; exit 1; }
fi

failed=0
for i in "${!names[@]}"; do
  b=${names[$i]}
  py=${pythons[$i]}
  echo "== $b ($py) $(date +%T)"
  # shellcheck disable=SC2086 # RUN_ARGS is a list of options
  PYSPARK_PYTHON=$py PYSPARK_DRIVER_PYTHON=$py "$py" "$here/run.py" --build "$b" --jobs "${JOBS:-4}" \
    ${RUN_ARGS:-} 2>> "$state/logs/run-$b.log"
  rc=$?
  echo "   exit $rc $(date +%T)"
  [ $rc = 0 ] || failed=1
  grep -v 'WARN\|^\s*at ' "$state/logs/run-$b.log" | tail -3
done

if python3 "$here/compare.py" "${names[@]}" > "$state/report.md.tmp"; then
  mv "$state/report.md.tmp" "$state/report.md"
  echo "report: $state/report.md"
else
  rm -f "$state/report.md.tmp"
  echo "compare.py failed" >&2
  exit 1
fi
exit $failed
