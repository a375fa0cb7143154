#!/usr/bin/env bash
# Load on the poll path: tamber-service beside nginx `return 204;` in the same
# run, each pinned to CPU 0 with wrk on CPU 1.
#
#   bash bench/service/run.sh [BUILD_DIR]     (default: build)
#
# Needs wrk and nginx (apt-get install wrk nginx-light) and a built
# tamber-service. Prints requests/s, p99 latency and the server's memory.
set -euo pipefail
BENCH_DEFAULT_DURATION=15s
source "$(dirname "$0")/common.sh"

# wrk summary → "req/s p99"
summarise() {
  awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /requests in/ {total=$1}
       /Non-2xx/ {bad=$NF} END {printf "%s req/s, p99 %s, %s requests, non-2xx %s\n", rps, p99, total, (bad==""?0:bad)}'
}

load() {  # NAME PORT PID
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

# tamber-service with 250 full rooms (2000 members, 2000 valid tokens).
start_service "$work/service.out" --db "$work/rooms.db"
service_pid=$node_pid service_port=$node_port
echo "service RSS before seeding: $(rss_kb "$service_pid") kB"
python3 "$here/seed.py" "$service_port" 250 >"$work/tokens.txt"
echo "seeded $(wc -l <"$work/tokens.txt") members; service RSS idle: $(rss_kb "$service_pid") kB"

start_nginx nginx.conf.in nginx
echo "nginx worker RSS idle: $(rss_kb "$nginx_worker") kB"

load "tamber-service" "$service_port" "$service_pid"
load "nginx return 204 (1 worker)" "$nginx_port" "$nginx_worker"
