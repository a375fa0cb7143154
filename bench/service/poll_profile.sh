#!/usr/bin/env bash
# Where a node's CPU goes on the poll path: keep-alive polls that find nothing
# newer at 2000 connections, beside nginx `return 204;`, with
#   - CPU time per answer of each server (the figure that carries over on a
#     busy machine, where req/s does not);
#   - system calls per answer of each server;
#   - with PERF=1, a perf profile of the node on SQLite (perf.txt in OUT).
#
#   bash bench/service/poll_profile.sh [BUILD_DIR] [OTHER_BUILD_DIR]
#
# With a second build folder its node runs beside the first, so two versions
# are measured under the same load. ENGINES ("sqlite postgres") picks the
# databases, DURATION (10s) the length of each run, OUT a folder that keeps
# the strace and perf reports.
set -euo pipefail
BENCH_DEFAULT_DURATION=10s
source "$(dirname "$0")/common.sh"
other=${2:-}
engines=" ${ENGINES:-sqlite postgres} "
out=${OUT:-$work/out}
mkdir -p "$out"
command -v perf >/dev/null || command -v strace >/dev/null || { echo "needs perf or strace" >&2; exit 1; }

# load NAME PORT TOKENS PID...: a flat-out run; prints req/s and CPU per answer.
load() {
  local name=$1 port=$2 tokens=$3
  shift 3
  local before ticks
  before=$(cpu_ticks "$@")
  TOKENS=$tokens taskset -c 1 wrk -t1 -c2000 -d"$duration" -s "$here/poll.lua" \
    "http://127.0.0.1:$port" >"$work/wrk.out"
  ticks=$(( $(cpu_ticks "$@") - before ))
  awk -v name="$name" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {n=$1} /Requests\/sec/ {rps=$2} /Non-2xx/ {bad=$NF}
     END {printf "  %-30s %9s req/s, %6.2f us CPU/answer, non-2xx %s\n", name, rps, t*1e6/hz/n, (bad==""?0:bad)}' \
    "$work/wrk.out"
}

# syscalls NAME PORT TOKENS PID: system calls per answer under a 5 s run,
# counted by perf's tracepoints (strace -c -f without perf): strace slows the
# server enough that wrk's connections time out and reconnect, which adds
# accepts and closes that a poll does not make.
calls=(recvfrom sendto sendmsg writev epoll_ctl epoll_wait read write readv accept4 close ioctl)
syscalls() {
  local name=$1 port=$2 tokens=$3 pid=$4 tag tracer answers
  tag=$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-')
  # Connections first, so that accepts do not count.
  TOKENS=$tokens taskset -c 1 wrk -t1 -c2000 -d2s -s "$here/poll.lua" "http://127.0.0.1:$port" >/dev/null
  if command -v perf >/dev/null; then
    local events="raw_syscalls:sys_enter" c
    for c in "${calls[@]}"; do events+=",syscalls:sys_enter_$c"; done
    perf stat -x, -e "$events" -p "$pid" -o "$out/syscalls-$tag.txt" -- sleep 6 &
  else
    strace -c -f -q -p "$pid" -o "$out/syscalls-$tag.txt" &
  fi
  tracer=$!
  sleep 0.5
  TOKENS=$tokens taskset -c 1 wrk -t1 -c2000 -d5s -s "$here/poll.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  answers=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  echo "  $name: system calls per answer ($answers answers)"
  awk -F, -v n="$answers" '
    /sys_enter/ {name=$3; sub(/.*sys_enter_?/, "", name); if (name == "") name="all"; if ($1 > 0) printf "    %-12s %.3f\n", name, $1 / n}
    !/sys_enter/ && $0 ~ /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ {split($0, f, " "); printf "    %-12s %.3f\n", f[length(f)], f[4] / n}' \
    "$out/syscalls-$tag.txt" | sort -k2 -gr | head -10
}

start_nginx nginx.conf.in nginx
targets=()  # NAME PORT TOKENS PID, four fields each
for engine in $engines; do
  db=(--db "$work/rooms.db")
  if [ "$engine" = postgres ]; then
    [ -n "${pg_url:-}" ] || start_postgres
    db=(--db "$pg_url")
  fi
  start_service "$work/$engine.out" "${db[@]}"
  python3 "$here/seed.py" "$node_port" 250 >"$work/$engine-tokens.txt"
  targets+=("node $engine" "$node_port" "$work/$engine-tokens.txt" "$node_pid")
  if [ -n "$other" ]; then
    # The other version gets rooms of its own: its schema may differ.
    if [ "$engine" = postgres ]; then
      pg_port=${pg_url##*:}
      "$pg_bin/createdb" -h 127.0.0.1 -p "${pg_port%%/*}" -U postgres other
      db=(--db "${pg_url%/postgres}/other")
    else
      db=(--db "$work/rooms-other.db")
    fi
    service_bin_mine=$service_bin
    service_bin="$other/service/tamber-service"
    start_service "$work/$engine-other.out" "${db[@]}"
    service_bin=$service_bin_mine
    python3 "$here/seed.py" "$node_port" 250 >"$work/$engine-other-tokens.txt"
    targets+=("other $engine" "$node_port" "$work/$engine-other-tokens.txt" "$node_pid")
  fi
done

echo "== polls that find nothing newer, 2000 connections, $duration each; $(uptime)"
load "nginx return 204" "$nginx_port" "${targets[2]}" "$nginx_worker"
for ((i = 0; i < ${#targets[@]}; i += 4)); do load "${targets[@]:i:4}"; done
load "nginx return 204 (again)" "$nginx_port" "${targets[2]}" "$nginx_worker"

echo "== system calls"
syscalls "nginx return 204" "$nginx_port" "${targets[2]}" "$nginx_worker"
for ((i = 0; i < ${#targets[@]}; i += 4)); do syscalls "${targets[@]:i:4}"; done

if [ -n "${PERF:-}" ]; then
  echo "== perf profile of ${targets[0]} (in $out)"
  perf record -g -o "$out/perf.data" -p "${targets[3]}" -- sleep 6 >/dev/null 2>&1 &
  prof=$!
  TOKENS=${targets[2]} taskset -c 1 wrk -t1 -c2000 -d5s -s "$here/poll.lua" \
    "http://127.0.0.1:${targets[1]}" >/dev/null
  wait "$prof" || true
  perf report -i "$out/perf.data" --no-children --percent-limit 0.5 --stdio >"$out/perf.txt" 2>/dev/null
  perf report -i "$out/perf.data" --no-children --sort dso --stdio >"$out/perf-dso.txt" 2>/dev/null
fi
