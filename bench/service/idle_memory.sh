#!/usr/bin/env bash
# Memory per idle keep-alive connection, the service beside nginx `return 204;`
# (one worker) in the same run, at 1,000, 10,000 and 19,000 connections: each
# connection makes one poll that finds nothing newer and then sits idle. Every
# count starts a fresh server of each kind, so memory a larger run left behind
# does not meet the next one. Servers are pinned to CPU 0.
#
#   bash bench/service/idle_memory.sh [BUILD_DIR]     (default: build)
#
# COUNTS changes the counts. Needs nginx and python3 and a descriptor limit
# (ulimit -Hn) above the largest count.
set -euo pipefail
BENCH_DEFAULT_DURATION=0s
source "$(dirname "$0")/common.sh"
counts=${COUNTS:-1000 10000 19000}
max_count=$(printf '%s\n' $counts | sort -n | tail -1)
[ "$(ulimit -n)" -gt "$max_count" ] ||
  { echo "descriptor limit $(ulimit -n) is below $max_count connections" >&2; exit 1; }

# NAME PORT PID TOKEN COUNT: opens the connections, waits for every answer,
# and prints the growth of the server's resident memory per connection. A
# first round of 100 connections, closed again, takes what a server spends
# once (the room read into memory, buffers first touched) out of the figure.
measure() {
  local before after
  coproc WARM { python3 "$here/idle_conns.py" "$2" 100 "$4"; }
  read -r _ <&"${WARM[0]}" || true
  kill "$WARM_PID"
  wait "$WARM_PID" 2>/dev/null || true
  sleep 0.5
  before=$(rss_kb "$3")
  coproc HOLD { python3 "$here/idle_conns.py" "$2" "$5" "$4"; }
  read -r ready <&"${HOLD[0]}" || true
  [ "$ready" = ready ] || { echo "  $1: the connections did not all get their answer" >&2; exit 1; }
  sleep 1
  after=$(rss_kb "$3")
  per=$(awk -v a="$after" -v b="$before" -v n="$5" 'BEGIN {printf "%.2f", (a - b) / n}')
  printf "  %-30s %6s kB -> %7s kB: %s kB per connection\n" "$1" "$before" "$after" "$per"
  kill "$HOLD_PID"
  wait "$HOLD_PID" 2>/dev/null || true
}

start_service "$work/seed.out" --db "$work/rooms.db"
token=$(python3 "$here/seed.py" "$node_port" 1 | head -1)
stop_service "$node_pid"

for count in $counts; do
  echo "== $count idle keep-alive connections"
  start_service "$work/node-$count.out" --db "$work/rooms.db"
  measure "tamber-service" "$node_port" "$node_pid" "$token" "$count"
  service_per=$per
  stop_service "$node_pid"
  start_nginx nginx.conf.in nginx -e "s|worker_connections 8192|worker_connections $((max_count + 1000))|"
  measure "nginx return 204 (1 worker)" "$nginx_port" "$nginx_worker" "$token" "$count"
  nginx_per=$per
  kill -QUIT "$nginx_master"
  wait "$nginx_master" 2>/dev/null || true
  echo "  the service holds $(awk -v a="$service_per" -v b="$nginx_per" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" \
    "times what nginx holds per connection"
done
