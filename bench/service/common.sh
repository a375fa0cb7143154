# Shared set-up of the service load benchmarks, sourced by run.sh and scale.sh
# after they set BENCH_DEFAULT_DURATION: paths, a work folder removed on exit,
# and starting the service and nginx pinned to CPU 0.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
service_bin="$build/service/tamber-service"
duration=${DURATION:-$BENCH_DEFAULT_DURATION}
[ -x "$service_bin" ] || { echo "no $service_bin: build the tamber-service target first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null ||
  { echo "needs wrk and nginx: apt-get install wrk nginx-light" >&2; exit 1; }

# 2000 connections need more descriptors than the usual default of 1024.
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_service LOG ARGS...: a node on CPU 0 with the limits off; sets
# node_pid and node_port.
start_service() {
  local log=$1
  shift
  taskset -c 0 "$service_bin" --listen 127.0.0.1:0 --quiet --rate-per-minute 0 --enroll-per-hour 0 \
    --idle-timeout 600 --sync normal "$@" >"$log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 100); do grep -q '^listening' "$log" 2>/dev/null && break; sleep 0.1; done
  node_port=$(sed -n 's/^listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
  [ -n "$node_port" ] || { cat "$log" >&2; exit 1; }
}
stop_service() {
  kill "$1"
  wait "$1" 2>/dev/null || true
}

# start_nginx TEMPLATE NAME [SED ARGS...]: nginx on CPU 0 from a template in
# this folder; sets nginx_port, nginx_master and nginx_worker.
start_nginx() {
  local template=$1 name=$2
  shift 2
  nginx_port=$(free_port)
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" "$@" "$here/$template" >"$work/$name.conf"
  taskset -c 0 nginx -c "$work/$name.conf" -p "$work" -e "$work/$name-error.log" &
  nginx_master=$!
  pids+=("$nginx_master")
  for _ in $(seq 50); do [ -s "$work/$name.pid" ] && break; sleep 0.1; done
  sleep 0.3
  nginx_worker=$(pgrep -P "$(cat "$work/$name.pid")" | head -1)
}
