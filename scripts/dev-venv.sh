#!/usr/bin/env bash
# A private environment for working on some subsystems alongside others:
#   scripts/dev-venv.sh NAME "metadata;lake"
# makes .local/venv-NAME, which sees every package of the project environment but
# has its own velmora built in build/NAME from only the named subsystems (and the
# core). Run tests with:
#   PYSPARK_PYTHON=$PWD/.local/venv-NAME/bin/python .local/venv-NAME/bin/python -m pytest ...
set -euo pipefail
source "$(dirname "$0")/common.sh"
name=${1:?usage: dev-venv.sh NAME "subsystem;subsystem"}
subsystems=${2:?usage: dev-venv.sh NAME "subsystem;subsystem"}
dev="$LOCAL/venv-$name"
if [ ! -x "$dev/bin/python" ]; then
  python3 -m venv "$dev"
  main_site=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  dev_site=$("$dev/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  echo "$main_site" > "$dev_site/velmora-main-env.pth"
fi
"$dev/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C build-dir="$VELMORA_ROOT/build/$name" -C cmake.define.VELMORA_SUBSYSTEMS="$subsystems" \
  "$VELMORA_ROOT"
echo "$dev/bin/python"
