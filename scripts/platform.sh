#!/usr/bin/env bash
# Starts or stops the services of the local platform: the metadata database, the
# identity endpoint, the Kafka broker and the push endpoint. `start` is a no-op for a
# service that is already up.
set -euo pipefail
source "$(dirname "$0")/common.sh"
run="$LOCAL/run"
mkdir -p "$run"

VELMORA_PUSH_PORT="${VELMORA_PUSH_PORT:-58480}"

case "${1:-start}" in
  start)
    bash "$VELMORA_ROOT/scripts/metadb.sh" start
    if ! port_up "$VELMORA_IDP_PORT"; then
      nohup "$PY" "$VELMORA_ROOT/standins/identity.py" --port "$VELMORA_IDP_PORT" \
        > "$run/identity.log" 2>&1 &
      echo $! > "$run/identity.pid"
      for _ in $(seq 1 50); do port_up "$VELMORA_IDP_PORT" && break; sleep 0.2; done
      port_up "$VELMORA_IDP_PORT" || { log "the identity endpoint did not start; see $run/identity.log"; exit 1; }
    fi
    bash "$VELMORA_ROOT/scripts/kafka.sh" start
    # The dashboard's push endpoint; it writes the push_url setting (with its key) into
    # the state folder when it starts.
    if ! port_up "$VELMORA_PUSH_PORT"; then
      nohup "$PY" "$VELMORA_ROOT/standins/pushpoint.py" --port "$VELMORA_PUSH_PORT" \
        > "$run/pushpoint.log" 2>&1 &
      echo $! > "$run/pushpoint.pid"
      for _ in $(seq 1 50); do port_up "$VELMORA_PUSH_PORT" && break; sleep 0.2; done
      port_up "$VELMORA_PUSH_PORT" || { log "the push endpoint did not start; see $run/pushpoint.log"; exit 1; }
    fi
    log "local platform is up (metadata database :$VELMORA_PG_PORT, identity :$VELMORA_IDP_PORT)"
    ;;
  stop)
    if [ -f "$run/identity.pid" ]; then kill "$(cat "$run/identity.pid")" 2>/dev/null || true; rm -f "$run/identity.pid"; fi
    if [ -f "$run/pushpoint.pid" ]; then kill "$(cat "$run/pushpoint.pid")" 2>/dev/null || true; rm -f "$run/pushpoint.pid"; fi
    bash "$VELMORA_ROOT/scripts/kafka.sh" stop || true
    bash "$VELMORA_ROOT/scripts/metadb.sh" stop || true
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
