# Shared by the project's scripts: paths and the environment of the local platform.
# Source it; it defines nothing that a later command must undo.
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VELMORA_ROOT
LOCAL="$VELMORA_ROOT/.local"
VENV="$LOCAL/venv"
PY="$VENV/bin/python"

export VELMORA_STATE_DIR="${VELMORA_STATE_DIR:-$HOME/.velmora}"
export VELMORA_PG_PORT="${VELMORA_PG_PORT:-55432}"
export VELMORA_IDP_PORT="${VELMORA_IDP_PORT:-58443}"
export VELMORA_LAKE_ROOT="${VELMORA_LAKE_ROOT:-$LOCAL/lake}"
export SPARK_CONF_DIR="$LOCAL/spark-conf"
export PYSPARK_PYTHON="$PY"
export PYSPARK_DRIVER_PYTHON="$PY"
export SPARK_LOCAL_IP="${SPARK_LOCAL_IP:-127.0.0.1}"

log() { printf '[velmora] %s\n' "$*" >&2; }

# Whether something answers on 127.0.0.1:<port> (the local platform's services).
port_up() {
  "$PY" - "$1" <<'PYEOF' 2>/dev/null
import socket, sys
s = socket.socket(); s.settimeout(0.5)
sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
PYEOF
}
