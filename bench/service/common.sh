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
  taskset -c 0 "$service_bin" --listen 127.0.0.1:0 --quiet --rate-per-minute 0 --enroll-per-hour 0 --service-enroll-per-hour 0 \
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

# CPU time (user + system, in clock ticks) of the given processes so far.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0))); done
  echo "$total"
}

# start_postgres: a PostgreSQL server in the work folder on CPU 1 and a free
# loopback port; sets pg_url, pg_pid and pg_bin. PostgreSQL refuses to run as
# root: as root it runs as nobody.
start_postgres() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$pg_bin/initdb" ] || { echo "needs a PostgreSQL server: apt-get install postgresql" >&2; exit 1; }
  local as_pg=()
  [ "$(id -u)" -eq 0 ] && as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  mkdir "$work/pg"
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$work/pg"
  "${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust --no-sync -E UTF8 --locale=C \
    >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
  local pg_port
  pg_port=$(free_port)
  taskset -c 1 "${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg/data" -p "$pg_port" -k "$work/pg" \
    -c listen_addresses=127.0.0.1 -c max_connections=200 >"$work/postgres.log" 2>&1 &
  pg_pid=$!
  pids+=("$pg_pid")
  for _ in $(seq 100); do "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.2; done
  pg_url="postgresql://postgres@127.0.0.1:$pg_port/postgres"
}
# The postmaster and every backend it forked.
postgres_pids() { echo "$pg_pid" $(pgrep -P "$pg_pid"); }
