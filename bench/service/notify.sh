#!/usr/bin/env bash
# What a status change costs PostgreSQL, and what its NOTIFY costs as the
# nodes listening grow: 1, 2 and 4 nodes on one database, WRITES status
# changes (default 3000) sent one after another to the first node. Prints
# CPU time per write of PostgreSQL (all its processes: the write, the
# NOTIFY, and every other node's read of the changed room), of the node that
# took the write, and of each other node (the NOTIFY it received and the room
# it re-read). Not run by ctest.
#   apt-get install wrk nginx-light postgresql     # not part of scripts/deps.sh
#   bash bench/service/notify.sh build
BENCH_DEFAULT_DURATION=10s
source "$(dirname "$0")/common.sh"
writes=${WRITES:-3000}
us_per() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}'; }

start_postgres
echo "machine: $(uptime)"
for nodes in 1 2 4; do
  node_pids=() node_ports=()
  for i in $(seq "$nodes"); do
    start_service "$work/n$nodes-$i.out" --db "$pg_url"
    node_pids+=("$node_pid") node_ports+=("$node_port")
  done
  python3 "$here/seed.py" "${node_ports[0]}" 50 >"$work/n$nodes-tokens.txt"
  # Members poll every node, so every node holds the rooms and re-reads one
  # when it hears that it changed.
  for port in "${node_ports[@]:1}"; do python3 "$here/read_rooms.py" "$port" "$work/n$nodes-tokens.txt" >/dev/null; done
  sleep 1
  pg_before=$(cpu_ticks $(postgres_pids))
  first_before=$(cpu_ticks "${node_pids[0]}")
  others_before=$(cpu_ticks "${node_pids[@]:1}")
  started=$(date +%s.%N)
  taskset -c 1 python3 "$here/writes.py" "${node_ports[0]}" "$work/n$nodes-tokens.txt" "$writes" >/dev/null
  sleep 1  # the last notifications reach the other nodes
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a - 1}')
  pg=$(( $(cpu_ticks $(postgres_pids)) - pg_before ))
  first=$(( $(cpu_ticks "${node_pids[0]}") - first_before ))
  others=$(( $(cpu_ticks "${node_pids[@]:1}") - others_before ))
  other_each=$([ "$nodes" -gt 1 ] && us_per "$others" $(( writes * (nodes - 1) )) || echo -)
  echo "  $nodes node(s), $writes writes in ${took}s (load $(cut -d' ' -f1 /proc/loadavg)):" \
    "PostgreSQL $(us_per "$pg" "$writes") us CPU/write, writing node $(us_per "$first" "$writes") us," \
    "each other node $other_each us per change heard"
  for pid in "${node_pids[@]}"; do stop_service "$pid"; done
done
