#!/usr/bin/env bash
# Load on the poll path: tamber-service beside nginx `return 204;` in the same
# run, each pinned to CPU 0 with wrk on CPU 1.
#
#   bash bench/service/run.sh [BUILD_DIR]     (default: build)
#
# Needs wrk and nginx (apt-get install wrk nginx-light) and a built
# tamber-service. Prints requests/s, p99 latency and the server's memory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
service_bin="$build/service/tamber-service"
duration=${DURATION:-15s}
[ -x "$service_bin" ] || { echo "no $service_bin: build the tamber-service target first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null ||
  { echo "needs wrk and nginx: apt-get install wrk nginx-light" >&2; exit 1; }

# 2000 connections need more descriptors than the usual default of 1024.
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# wrk summary → "req/s p99"
summarise() {
  awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /requests in/ {total=$1}
       /Non-2xx/ {bad=$NF} END {printf "%s req/s, p99 %s, %s requests, non-2xx %s\n", rps, p99, total, (bad==""?0:bad)}'
}

load() {  # name port
  local name=$1 port=$2 pid=$3
  echo "== $name"
  echo -n "  100 connections:          "
  TOKENS=$work/tokens.txt taskset -c 1 wrk -t1 -c100 -d"$duration" --latency -s "$here/poll.lua" \
    "http://127.0.0.1:$port" | summarise
  echo -n "  2000 connections:         "
  TOKENS=$work/tokens.txt taskset -c 1 wrk -t1 -c2000 -d"$duration" --latency -s "$here/poll.lua" \
    "http://127.0.0.1:$port" | summarise
  echo "  RSS after 2000 connections: $(rss_kb "$pid") kB (peak $(peak_kb "$pid") kB)"
  echo -n "  2000 pollers, 2.4 s, 30 s: "
  POLL_PERIOD_MS=2400 TOKENS=$work/tokens.txt taskset -c 1 wrk -t1 -c2000 -d30s --latency \
    -s "$here/poll.lua" "http://127.0.0.1:$port" | summarise
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# tamber-service with 250 full rooms (2000 members, 2000 valid tokens).
taskset -c 0 "$service_bin" --listen 127.0.0.1:0 --db "$work/rooms.db" --quiet \
  --rate-per-minute 0 --enroll-per-hour 0 --sync normal >"$work/service.out" &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 50); do grep -q listening "$work/service.out" 2>/dev/null && break; sleep 0.1; done
service_port=$(sed -n 's/^listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.out")
echo "service RSS before seeding: $(rss_kb "$service_pid") kB"
python3 "$here/seed.py" "$service_port" 250 >"$work/tokens.txt"
echo "seeded $(wc -l <"$work/tokens.txt") members; service RSS idle: $(rss_kb "$service_pid") kB"

nginx_port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx.conf.in" >"$work/nginx.conf"
taskset -c 0 nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 0.5
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
echo "nginx worker RSS idle: $(rss_kb "$nginx_worker") kB"

load "tamber-service" "$service_port" "$service_pid"
load "nginx return 204 (1 worker)" "$nginx_port" "$nginx_worker"
