#!/usr/bin/env bash
# Starts or stops the services of the local platform: the metadata database, the
# identity endpoint, the Kafka broker and the push endpoint. `start` is a no-op for a
# service that is already up.
set -euo pipefail
source "$(dirname "$0")/common.sh"
run="$LOCAL/run"
mkdir -p "$run"

VELMORA_PUSH_PORT="${VELMORA_PUSH_PORT:-58480}"

# A stand-in service standins/<name>.py on a loopback port, started in the background
# unless something already answers there; its output and pid go to .local/run.
start_service() {
  local name=$1 port=$2 what=$3
  port_up "$port" && return 0
  nohup "$PY" "$VELMORA_ROOT/standins/$name.py" --port "$port" > "$run/$name.log" 2>&1 &
  echo $! > "$run/$name.pid"
  for _ in $(seq 1 50); do port_up "$port" && break; sleep 0.2; done
  port_up "$port" || { log "$what did not start; see $run/$name.log"; exit 1; }
}

stop_service() {
  local pidfile="$run/$1.pid"
  if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; rm -f "$pidfile"; fi
}

case "${1:-start}" in
  start)
    bash "$VELMORA_ROOT/scripts/metadb.sh" start
    start_service identity "$VELMORA_IDP_PORT" "the identity endpoint"
    bash "$VELMORA_ROOT/scripts/kafka.sh" start
    # The dashboard's push endpoint; it writes the push_url setting (with its key) into
    # the state folder when it starts.
    start_service pushpoint "$VELMORA_PUSH_PORT" "the push endpoint"
    log "local platform is up (metadata database :$VELMORA_PG_PORT, identity :$VELMORA_IDP_PORT)"
    ;;
  stop)
    stop_service identity
    stop_service pushpoint
    bash "$VELMORA_ROOT/scripts/kafka.sh" stop || true
    bash "$VELMORA_ROOT/scripts/metadb.sh" stop || true
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
