#!/usr/bin/env bash
# The service past one test machine, each figure beside nginx `return 204;`
# in the same run (the machine may be busy with other work, so the ratios are
# what carries over, not the absolute figures):
#   - keep-alive polls at 2000 connections, one node on SQLite, one on PostgreSQL;
#   - two PostgreSQL nodes behind one nginx worker;
#   - memory per idle keep-alive connection;
#   - memory of 1000 full rooms with photos under two --cache-mb bounds.
# Servers are pinned to CPU 0 and wrk to CPU 1.
#
#   bash bench/service/scale.sh [BUILD_DIR]     (default: build)
#
# Needs wrk, nginx and a PostgreSQL server (apt-get install wrk nginx-light
# postgresql) and a built tamber-service. DURATION (10s), ROOMS (1000) and
# PHOTO_KB (80) change the runs; ROUNDS (1) repeats the polls, each round with
# its own ratios, since one busy moment can spoil a single run; PARTS picks
# some of "polls memory photos".
set -euo pipefail
BENCH_DEFAULT_DURATION=10s
source "$(dirname "$0")/common.sh"
photo_rooms=${ROOMS:-1000}
photo_kb=${PHOTO_KB:-80}
rounds=${ROUNDS:-1}
parts=" ${PARTS:-polls memory photos} "
wanted() { [[ $parts == *" $1 "* ]]; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

start_postgres

# poll NAME PORT TOKENS PID...: 2000 keep-alive connections polling flat out;
# prints a summary with the server processes' CPU time per answer and leaves
# req/s in $rps and microseconds of CPU per answer in $cpu_us. The CPU figure
# is the steadier one on a shared machine: a busy moment costs the server
# time, not work.
poll() {
  local name=$1 port=$2 tokens=$3
  shift 3
  local before
  before=$(cpu_ticks "$@")
  TOKENS=$tokens taskset -c 1 wrk -t1 -c2000 -d"$duration" --latency -s "$here/poll.lua" \
    "http://127.0.0.1:$port" >"$work/wrk.out"
  local ticks=$(( $(cpu_ticks "$@") - before ))
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  cpu_us=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" '/requests in/ {printf "%.2f", t * 1e6 / hz / $1}' \
    "$work/wrk.out")
  awk -v name="$name" -v cpu="$cpu_us" '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF}
       END {printf "  %-34s %10s req/s, %6s us CPU/answer, p99 %s, non-2xx %s\n", name, rps, cpu, p99,
            (bad==""?0:bad)}' "$work/wrk.out"
}

# median of the arguments
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.2f\n", (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

echo "== setting up: 250 full rooms (2000 members) on each engine"
start_service "$work/sqlite.out" --db "$work/rooms.db"
sqlite_pid=$node_pid sqlite_port=$node_port
python3 "$here/seed.py" "$sqlite_port" 250 >"$work/sqlite-tokens.txt"
start_service "$work/pg-a.out" --db "$pg_url"
pg_a_pid=$node_pid pg_a_port=$node_port
python3 "$here/seed.py" "$pg_a_port" 250 >"$work/pg-tokens.txt"
start_service "$work/pg-b.out" --db "$pg_url"
pg_b_pid=$node_pid pg_b_port=$node_port
start_nginx nginx.conf.in nginx
plain_port=$nginx_port plain_worker=$nginx_worker plain_master=$nginx_master
start_nginx proxy.conf.in proxy -e "s|@NODE_A@|$pg_a_port|g" -e "s|@NODE_B@|$pg_b_port|g"
proxy_port=$nginx_port proxy_worker=$nginx_worker

if wanted polls; then
  sqlite_ratios=() pg_ratios=() proxy_ratios=() sqlite_cpu=() pg_cpu=()
  for round in $(seq "$rounds"); do
    echo "== polls that find nothing newer, 2000 connections, $duration each (server on CPU 0)," \
      "round $round of $rounds"
    poll "nginx return 204 (1 worker)" "$plain_port" "$work/sqlite-tokens.txt" "$plain_worker"
    nginx1=$rps nginx1_cpu=$cpu_us
    poll "tamber-service, SQLite" "$sqlite_port" "$work/sqlite-tokens.txt" "$sqlite_pid"
    sqlite_rps=$rps sqlite_us=$cpu_us
    poll "tamber-service, PostgreSQL" "$pg_a_port" "$work/pg-tokens.txt" "$pg_a_pid"
    pg_rps=$rps pg_us=$cpu_us
    poll "nginx proxy -> 2 PostgreSQL nodes" "$proxy_port" "$work/pg-tokens.txt" \
      "$proxy_worker" "$pg_a_pid" "$pg_b_pid"
    proxy_rps=$rps
    poll "nginx return 204 (again)" "$plain_port" "$work/sqlite-tokens.txt" "$plain_worker"
    nginx2=$rps nginx2_cpu=$cpu_us
    nginx_rps=$(awk -v a="$nginx1" -v b="$nginx2" 'BEGIN {print (a + b) / 2}')
    nginx_us=$(awk -v a="$nginx1_cpu" -v b="$nginx2_cpu" 'BEGIN {print (a + b) / 2}')
    sqlite_ratios+=("$(ratio "$sqlite_rps" "$nginx_rps")") pg_ratios+=("$(ratio "$pg_rps" "$nginx_rps")")
    proxy_ratios+=("$(ratio "$proxy_rps" "$nginx_rps")")
    sqlite_cpu+=("$(ratio "$nginx_us" "$sqlite_us")") pg_cpu+=("$(ratio "$nginx_us" "$pg_us")")
    echo "  ratios to nginx return 204 (mean of its two runs, $nginx_rps req/s, $nginx_us us CPU/answer):"
    echo "    req/s: SQLite ${sqlite_ratios[-1]}, PostgreSQL ${pg_ratios[-1]}," \
      "two nodes behind nginx ${proxy_ratios[-1]} (nginx, both nodes and wrk's peer share CPU 0)"
    echo "    CPU per answer (nginx's / the node's): SQLite ${sqlite_cpu[-1]}, PostgreSQL ${pg_cpu[-1]}"
  done
  if [ "$rounds" -gt 1 ]; then
    echo "  medians of the $rounds rounds: req/s SQLite $(median "${sqlite_ratios[@]}")," \
      "PostgreSQL $(median "${pg_ratios[@]}"), two nodes $(median "${proxy_ratios[@]}");" \
      "CPU per answer SQLite $(median "${sqlite_cpu[@]}"), PostgreSQL $(median "${pg_cpu[@]}")"
  fi
  echo "  RSS after the runs: SQLite node $(rss_kb "$sqlite_pid") kB, PostgreSQL node $(rss_kb "$pg_a_pid") kB," \
    "nginx worker $(rss_kb "$plain_worker") kB"
fi

if wanted memory; then
  echo "== memory per idle keep-alive connection (2000 connections, one poll each)"
  idle() {  # NAME PORT PID TOKEN
    local before after
    before=$(rss_kb "$3")
    coproc HOLD { python3 "$here/idle_conns.py" "$2" 2000 "$4"; }
    read -r _ <&"${HOLD[0]}"
    sleep 0.5
    after=$(rss_kb "$3")
    printf "  %-34s %6s kB -> %6s kB: %s kB per connection\n" "$1" "$before" "$after" \
      "$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 2000}')"
    kill "$HOLD_PID"
    wait "$HOLD_PID" 2>/dev/null || true
  }
  token=$(head -1 "$work/sqlite-tokens.txt")
  # A fresh node, so that the connections are not met by memory a load run left behind.
  stop_service "$sqlite_pid"
  start_service "$work/sqlite2.out" --db "$work/rooms.db"
  idle "tamber-service, SQLite" "$node_port" "$node_pid" "$token"
  stop_service "$node_pid"
  kill -QUIT "$plain_master"
  wait "$plain_master" 2>/dev/null || true
  start_nginx nginx.conf.in nginx
  idle "nginx return 204 (1 worker)" "$nginx_port" "$nginx_worker" "$token"
  stop_service "$pg_a_pid"
  stop_service "$pg_b_pid"
fi

if wanted photos; then
  echo "== $photo_rooms full rooms (8 members, ~$photo_kb KB base64 photo each) under --cache-mb"
  start_service "$work/photos.out" --db "$work/photos.db" --cache-mb 64
  started=$(date +%s)
  python3 "$here/seed.py" "$node_port" "$photo_rooms" "$photo_kb" >"$work/photo-tokens.txt"
  echo "  seeded through a node with --cache-mb 64 in $(( $(date +%s) - started )) s:" \
    "RSS $(rss_kb "$node_pid") kB (peak $(peak_kb "$node_pid") kB)"
  stop_service "$node_pid"
  echo "  database file: $(du -k "$work/photos.db" | cut -f1) kB"
  for mb in 64 256; do
    start_service "$work/photos-$mb.out" --db "$work/photos.db" --cache-mb "$mb"
    idle_rss=$(rss_kb "$node_pid")
    bytes=$(python3 "$here/read_rooms.py" "$node_port" "$work/photo-tokens.txt")
    bytes2=$(python3 "$here/read_rooms.py" "$node_port" "$work/photo-tokens.txt")
    echo "  --cache-mb $mb: RSS $idle_rss kB started -> $(rss_kb "$node_pid") kB after reading every room" \
      "twice ($(( (bytes + bytes2) / 1048576 )) MB of answers; peak $(peak_kb "$node_pid") kB)"
    stop_service "$node_pid"
  done
fi
