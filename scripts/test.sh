#!/usr/bin/env bash
# Installs everything, starts the local platform and runs the test suite.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bash "$VELMORA_ROOT/scripts/setup.sh"
bash "$VELMORA_ROOT/scripts/platform.sh" start
cd "$VELMORA_ROOT"
exec "$PY" -m pytest "$@"
