#!/usr/bin/env bash
# The production path at the proxy, HTTP/2 beside HTTP/1.1, both over TLS
# with the example site's settings: one node behind one nginx worker, both
# on CPU 0, h2load on CPU 1. Per poll: h2load keeps 200 connections busy for
# SECONDS (10) with polls that find nothing newer, and the CPU time of the
# nginx worker and of the node is divided by the polls answered. Per idle
# connection: the nginx worker's memory with 1000 connections that each
# made one poll and then sit idle. Not run by ctest.
#   apt-get install nghttp2-client nginx-light wrk    # not part of scripts/deps.sh
#   bash bench/tls/h2load.sh build
set -euo pipefail
BENCH_DEFAULT_DURATION=10s
source "$(dirname "$0")/../service/common.sh"
tls=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$tls/site.sh"
command -v h2load >/dev/null || { echo "needs h2load: apt-get install nghttp2-client" >&2; exit 1; }
seconds=${SECONDS_EACH:-10}
make_certificates "$work"
us_per() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}'; }

echo "machine: $(uptime)"
for mode in tls1-tuned tls2-tuned; do
  site_mode "$mode"
  start_service "$work/$mode-node.log" --db "$work/$mode.db" --trust-proxy 127.0.0.1
  mapfile -t fill < <(site_sed "$mode" "$node_port")
  start_nginx ../tls/nginx.conf.in "$mode" "${fill[@]}" -e "s|access_log .*;|access_log off;|"
  token=$(python3 "$here/seed.py" "$node_port" 1 | head -1)
  protocol=()
  [ "$mode" = tls1-tuned ] && protocol=(--h1)
  g0=$(cpu_ticks "$nginx_worker") n0=$(cpu_ticks "$node_pid")
  taskset -c 1 h2load "${protocol[@]}" -c 200 -m 1 -D "$seconds" -H "Authorization: Bearer $token" \
    "https://127.0.0.1:$nginx_port/api/room?since=1000000000" >"$work/$mode-h2load.out" 2>&1
  g1=$(cpu_ticks "$nginx_worker") n1=$(cpu_ticks "$node_pid")
  answered=$(awk '/^requests:/ {print $8}' "$work/$mode-h2load.out")
  echo "$mode, 200 connections for ${seconds}s (load $(cut -d' ' -f1 /proc/loadavg)): $answered polls answered;" \
    "CPU per poll: nginx $(us_per $((g1 - g0)) "$answered") us, node $(us_per $((n1 - n0)) "$answered") us"
  h2=()
  [ "$mode" = tls2-tuned ] && h2=(h2)
  before=$(rss_kb "$nginx_worker")
  coproc HOLD { python3 "$here/idle_conns.py" "$nginx_port" 1000 "$token" "$work/ca.crt" "${h2[@]}"; }
  read -r _ <&"${HOLD[0]}"
  sleep 0.5
  after=$(rss_kb "$nginx_worker")
  echo "$mode, memory: nginx worker $before kB -> $after kB with 1000 idle connections:" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 1000}') kB each"
  kill "$HOLD_PID"
  wait "$HOLD_PID" 2>/dev/null || true
  kill "$nginx_master" "$node_pid"
  wait "$nginx_master" "$node_pid" 2>/dev/null || true
done
