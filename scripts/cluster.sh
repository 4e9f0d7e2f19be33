#!/usr/bin/env bash
# A local standalone Spark cluster from PySpark's own distribution (the pyspark package of
# .local/venv): one master and two workers on loopback, for running the main job, a
# batch run or a benchmark with executors in processes of their own.
#
#   scripts/cluster.sh start    start whatever is not running (a no-op when all is up),
#                               then wait until both workers have joined the master
#   scripts/cluster.sh stop     stop the master and the workers this script started
#   scripts/cluster.sh status   the master's URL and its workers; exit 1 when not up
#   scripts/cluster.sh url      the master's URL (spark://127.0.0.1:PORT)
#
# Ports (loopback only): VELMORA_SPARK_MASTER_PORT (default 27077), the master's web UI
# VELMORA_SPARK_MASTER_UI_PORT (27080), the workers VELMORA_SPARK_WORKER_PORT (27078:
# worker 1 takes it, worker 2 the next) and their web UIs VELMORA_SPARK_WORKER_UI_PORT
# (27081 and the next).
# Size of each worker: VELMORA_SPARK_WORKER_CORES (default 1, 2 on a machine with 8 cores
# or more) and VELMORA_SPARK_WORKER_MEMORY (default an eighth of the machine's memory,
# at least 1g and at most 4g): what the worker offers to executors. The master and
# workers themselves take SPARK_DAEMON_MEMORY (default 256m).
#
# Applications reach the master only on its port (its REST submission server stays off).
# Everything the cluster keeps is under .local/cluster: conf/ (its log set-up), logs/,
# pids/, work/worker-N (the executors' folders and logs) and local/ (their shuffle and
# spill files). Nothing is written elsewhere. The executors learn the lake root, class
# path and Python of each application from the application's own Spark settings (see
# standins/sparkconf.py), so the cluster serves any checkout and lake of this machine.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# (defaults in scripts/common.sh)
MASTER_PORT="$VELMORA_SPARK_MASTER_PORT"
MASTER_UI_PORT="$VELMORA_SPARK_MASTER_UI_PORT"
WORKER_PORT="$VELMORA_SPARK_WORKER_PORT"
WORKER_UI_PORT="$VELMORA_SPARK_WORKER_UI_PORT"
WORKERS=2
HOST=127.0.0.1
MASTER_URL="spark://$HOST:$MASTER_PORT"
MASTER_CLASS=org.apache.spark.deploy.master.Master
WORKER_CLASS=org.apache.spark.deploy.worker.Worker

state="$LOCAL/cluster"
conf="$state/conf"
logs="$state/logs"
pids="$state/pids"

worker_cores() {
  if [ -n "${VELMORA_SPARK_WORKER_CORES:-}" ]; then echo "$VELMORA_SPARK_WORKER_CORES"; return; fi
  local n
  n=$(nproc 2>/dev/null || echo 2)
  if [ "$n" -ge 8 ]; then echo 2; else echo 1; fi
}

worker_memory() {
  if [ -n "${VELMORA_SPARK_WORKER_MEMORY:-}" ]; then echo "$VELMORA_SPARK_WORKER_MEMORY"; return; fi
  local kb mb
  kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  mb=$(( kb / 1024 / 8 ))
  [ "$mb" -lt 1024 ] && mb=1024
  [ "$mb" -gt 4096 ] && mb=4096
  echo "${mb}m"
}

spark_home() {
  "$PY" -c 'import os, pyspark; print(os.path.dirname(pyspark.__file__))'
}

# The pid of a daemon this script started, while that process is still the daemon: its
# class, with this checkout's cluster configuration ($conf, first on the class path
# spark-class gives it).
running_pid() { pid_of "$pids/$1.pid" "$2" "$conf"; }

# Whether the daemon <name> that this start launched is still alive. Until spark-class
# has built the JVM's command line and exec'd it (a second or so), the process is the
# spark-class script, which running_pid does not take for the daemon yet.
launched() { kill -0 "$(cat "$pids/$1.pid" 2>/dev/null)" 2>/dev/null; }

# How many workers the master counts as alive (its web UI's JSON), or nothing.
alive_workers() {
  "$PY" - "$MASTER_UI_PORT" <<'PYEOF' 2>/dev/null
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:{}/json/".format(sys.argv[1]), timeout=2) as reply:
    state = json.load(reply)
print(sum(1 for w in state.get("workers", []) if w.get("state") == "ALIVE"))
PYEOF
}

write_conf() {
  mkdir -p "$conf" "$logs" "$pids" "$state/local"
  # Spark puts this folder on the class path of the daemons and of the executors they
  # start: the local platform's logging (warnings and errors only), and what the daemons
  # do besides.
  PYTHONPATH="$VELMORA_ROOT" "$PY" -c 'import sys; from standins import sparkconf; sparkconf.write_log4j(sys.argv[1])' \
    "$conf/log4j2.properties"
  cat >> "$conf/log4j2.properties" <<'EOF'
# added by scripts/cluster.sh
logger.deploy.name = org.apache.spark.deploy
logger.deploy.level = info
EOF
}

# Starts one daemon in a session of its own (it outlives this shell and its terminal);
# spark-class ends by exec'ing the JVM, so the pid recorded is the JVM's.
launch() {
  local name=$1 class=$2
  shift 2
  local home
  home=$(spark_home)
  # The lake root comes with each application's settings, never from this shell.
  env -u VELMORA_LAKE_ROOT SPARK_HOME="$home" SPARK_CONF_DIR="$conf" \
    SPARK_LOCAL_IP="$HOST" SPARK_LOCAL_DIRS="$state/local" SPARK_LOG_DIR="$logs" \
    SPARK_DAEMON_MEMORY="${SPARK_DAEMON_MEMORY:-256m}" \
    SPARK_MASTER_OPTS="-Dspark.master.rest.enabled=false" \
    SPARK_WORKER_OPTS="-Dspark.worker.cleanup.enabled=true -Dspark.worker.cleanup.appDataTtl=86400" \
    setsid nohup "$home/bin/spark-class" "$class" "$@" > "$logs/$name.log" 2>&1 < /dev/null &
  echo $! > "$pids/$name.pid"
}

start() {
  command -v java > /dev/null || { log "java is missing; run scripts/setup.sh"; exit 1; }
  write_conf
  # Daemons of ours from an earlier start on other ports: started again on these.
  if running_pid master "$MASTER_CLASS" > /dev/null && ! port_up "$MASTER_PORT"; then
    log "restarting the Spark cluster on port $MASTER_PORT"
    stop
  fi
  if ! running_pid master "$MASTER_CLASS" > /dev/null; then
    require_free_port "$MASTER_PORT" VELMORA_SPARK_MASTER_PORT "the Spark master"
    require_free_port "$MASTER_UI_PORT" VELMORA_SPARK_MASTER_UI_PORT "the Spark master's web UI"
    launch master "$MASTER_CLASS" --host "$HOST" --port "$MASTER_PORT" --webui-port "$MASTER_UI_PORT"
    for _ in $(seq 1 150); do
      port_up "$MASTER_PORT" && port_up "$MASTER_UI_PORT" && break
      launched master || break
      sleep 0.2
    done
    port_up "$MASTER_PORT" || {
      start_failed "the Spark master" "$logs/master.log" "$MASTER_PORT" VELMORA_SPARK_MASTER_PORT
      exit 1
    }
  fi
  local cores memory i
  cores=$(worker_cores)
  memory=$(worker_memory)
  for i in $(seq 1 "$WORKERS"); do
    running_pid "worker-$i" "$WORKER_CLASS" > /dev/null && continue
    require_free_port $((WORKER_PORT + i - 1)) VELMORA_SPARK_WORKER_PORT "Spark worker $i"
    require_free_port $((WORKER_UI_PORT + i - 1)) VELMORA_SPARK_WORKER_UI_PORT "Spark worker $i's web UI"
    mkdir -p "$state/work/worker-$i"
    launch "worker-$i" "$WORKER_CLASS" --host "$HOST" --port $((WORKER_PORT + i - 1)) \
      --webui-port $((WORKER_UI_PORT + i - 1)) --cores "$cores" --memory "$memory" \
      --work-dir "$state/work/worker-$i" "$MASTER_URL"
  done
  for _ in $(seq 1 300); do
    [ "$(alive_workers)" = "$WORKERS" ] && { log "Spark cluster up: $MASTER_URL, $WORKERS workers of $cores core(s) and $memory"; return 0; }
    for i in $(seq 1 "$WORKERS"); do
      launched "worker-$i" || {
        start_failed "Spark worker $i" "$logs/worker-$i.log" \
          $((WORKER_PORT + i - 1)) VELMORA_SPARK_WORKER_PORT $((WORKER_UI_PORT + i - 1)) VELMORA_SPARK_WORKER_UI_PORT
        exit 1
      }
    done
    sleep 0.2
  done
  log "the Spark workers did not join the master; see $logs/"
  exit 1
}

stop_daemon() {
  local name=$1 class=$2 pid
  if pid=$(running_pid "$name" "$class"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pids/$name.pid"
}

stop() {
  local i
  for i in $(seq 1 "$WORKERS"); do stop_daemon "worker-$i" "$WORKER_CLASS"; done
  stop_daemon master "$MASTER_CLASS"
}

status() {
  local alive
  alive=$(alive_workers || true)
  if running_pid master "$MASTER_CLASS" > /dev/null && [ -n "$alive" ]; then
    echo "up: $MASTER_URL, $alive of $WORKERS workers alive (web UI http://$HOST:$MASTER_UI_PORT)"
    [ "$alive" = "$WORKERS" ]
  else
    echo down
    return 1
  fi
}

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  url) echo "$MASTER_URL" ;;
  *) echo "usage: $0 start|stop|status|url" >&2; exit 2 ;;
esac
