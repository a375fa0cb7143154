#!/usr/bin/env bash
# The production path by hand (never in CI): one tamber-service node behind
# one nginx worker, reached by eight Chromium tabs of one room for DURATION
# seconds each way: plain HTTP, TLS with HTTP/1.1, TLS with HTTP/2, each with
# nginx's defaults and with the settings of service/deploy/nginx-tamber.conf
# ("tuned"). A throw-away CA and certificate are made for the run and trusted
# only by its browser context.
#   bash bench/tls/run.sh [BUILD_DIR]
# DURATION=60, MODES="plain tls1 ...", PARTS="tabs wrk memory handshakes".
set -euo pipefail
export DURATION=${DURATION:-60}
BENCH_DEFAULT_DURATION=$DURATION
# The work folder, its clean-up and the small helpers are the service
# benches'; the certificates and the modes are the TLS site's.
source "$(dirname "$0")/../service/common.sh"
tls=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
modes=${MODES:-"plain tls1 tls2 tls1-tuned tls2-tuned"}
parts=" ${PARTS:-tabs wrk memory handshakes} "
wanted() { [[ $parts == *" $1 "* ]]; }

source "$tls/site.sh"
make_certificates "$work"

# start_pair MODE: a node and nginx for MODE, both on CPU 0 as in the
# service benches; sets node_pid, node_port, nginx_master, nginx_worker,
# port and scheme.
start_pair() {
  local mode=$1 fill
  site_mode "$mode" || exit 2
  start_service "$work/$mode-node.log" --db "$work/$mode.db" --trust-proxy 127.0.0.1
  mapfile -t fill < <(site_sed "$mode" "$node_port")
  start_nginx ../tls/nginx.conf.in "$mode" "${fill[@]}"
  port=$nginx_port
}
stop_pair() {
  kill "$nginx_master" "$node_pid"
  wait "$nginx_master" "$node_pid" 2>/dev/null || true
}

echo "machine: $(uptime)"
wanted tabs && for mode in $modes; do
  start_pair "$mode"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  result=$(PAGE_URL="$scheme://127.0.0.1:$port" NODE_URL="http://127.0.0.1:$node_port" NODE_PID=$node_pid \
    NGINX_PID=$nginx_worker ACCESS_LOG="$work/$mode-access.log" node "$tls/tabs.js")
  echo "$mode (load $load -> $(cut -d' ' -f1-3 /proc/loadavg)): $result"
  stop_pair
done

# CPU per proxied poll with finer grain than the tabs give: keep-alive polls
# flat out from wrk (HTTP/1.1) for WRK_SECONDS, plain and TLS.
if wanted wrk; then
  for mode in plain tls1-tuned; do
    start_pair "$mode"
    python3 "$here/seed.py" "$node_port" 25 >"$work/$mode-tokens.txt"
    n0=$(cpu_ticks "$node_pid") g0=$(cpu_ticks "$nginx_worker")
    TOKENS="$work/$mode-tokens.txt" wrk -t1 -c200 -d"${WRK_SECONDS:-10}s" -s "$here/poll.lua" \
      "$scheme://127.0.0.1:$port" >"$work/$mode-wrk.out"
    n1=$(cpu_ticks "$node_pid") g1=$(cpu_ticks "$nginx_worker")
    answers=$(awk '/requests in/ {print $1}' "$work/$mode-wrk.out")
    echo "wrk $mode, 200 connections (load $(cut -d' ' -f1 /proc/loadavg)): $answers answers," \
      "$(awk '/Requests\/sec/ {print $2}' "$work/$mode-wrk.out") req/s; CPU per answer:" \
      "nginx $(awk -v t=$((g1 - g0)) -v n="$answers" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}') us," \
      "node $(awk -v t=$((n1 - n0)) -v n="$answers" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}') us"
    stop_pair
  done
fi

# Memory of an idle kept connection in the nginx worker, plain and TLS:
# 1000 connections that each made one poll.
wanted memory && for mode in plain tls1-tuned; do
  start_pair "$mode"
  token=$(python3 "$here/seed.py" "$node_port" 1 | head -1)
  before=$(rss_kb "$nginx_worker")
  ca=()
  [ "$scheme" = https ] && ca=("$work/ca.crt")
  coproc HOLD { python3 "$here/idle_conns.py" "$port" 1000 "$token" "${ca[@]}"; }
  read -r _ <&"${HOLD[0]}"
  sleep 0.5
  after=$(rss_kb "$nginx_worker")
  echo "memory $mode: nginx worker $before kB -> $after kB with 1000 idle connections:" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 1000}') kB each"
  kill "$HOLD_PID"
  wait "$HOLD_PID" 2>/dev/null || true
  stop_pair
done

# What a client that opens a new connection for every poll costs nginx:
# handshakes alone, full and resumed, for HANDSHAKE_SECONDS each.
wanted handshakes || exit 0
seconds=${HANDSHAKE_SECONDS:-10}
start_pair tls1-tuned
# s_time resumes only TLS 1.2 sessions (a TLS 1.3 ticket arrives after the
# handshake, which s_time never reads), so resumption is measured on 1.2.
for run in "new -tls1_3" "new -tls1_2" "reuse -tls1_2"; do
  read -r kind version <<<"$run"
  before=$(cpu_ticks "$nginx_worker")
  done_line=$(openssl s_time -connect "127.0.0.1:$port" "$version" -"$kind" -time "$seconds" 2>/dev/null |
    grep 'connections in' | tail -1)
  count=$(echo "$done_line" | awk '{print $1}')
  ticks=$(( $(cpu_ticks "$nginx_worker") - before ))
  echo "handshakes ($kind ${version#-}, load $(cut -d' ' -f1 /proc/loadavg)): $done_line;" \
    "nginx $(awk -v t="$ticks" -v n="$count" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t * 1000 / hz / n}') ms CPU each"
done
stop_pair
