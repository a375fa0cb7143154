#!/usr/bin/env bash
# Past one node, by layout: 1, 2 and 4 nodes on one PostgreSQL behind one
# nginx worker, which either spreads every call over the nodes ("spread",
# every node holding every room, as before tokens carried a routing key) or
# sends each room's calls to one node by its token's key ("routed", the
# example site's map and hash). ROOMS rooms of eight members are seeded
# through nginx and polled by their members (through nginx when routed; on
# every node when spread, as pollers behind a spreading proxy reach them
# all); then WRITES status changes go through nginx one after another.
# Prints, per layout and node count: PostgreSQL's CPU time per change (all
# its processes), rooms read again per change (all nodes), and rooms held
# per node as a share of the rooms seeded (largest node). ROUNDS (1) repeats
# it all, each round with both layouts side by side. Not run by ctest.
#   apt-get install wrk nginx-light postgresql     # not part of scripts/deps.sh
#   WRITES=1500 bash bench/service/routed.sh build
BENCH_DEFAULT_DURATION=10s
source "$(dirname "$0")/common.sh"
writes=${WRITES:-1500}
rooms=${ROOMS:-50}
layouts=${LAYOUTS:-"spread routed"}
counts=${NODES:-"1 2 4"}
per() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t * 1e3 / hz / n}'; }
metric() {  # metric PORT SERIES: its value, 0 when absent
  curl -s "http://127.0.0.1:$1/metrics" | awk -v s="$2" '$1 == s {print $2; found=1} END {if (!found) print 0}'
}
# The routing lines of the example site, as an operator installs them.
site="$root/service/deploy/nginx-tamber.conf"
routing_map=$(sed -n '/^map \$http_authorization \$routing_key {/,/^}/p' "$site")
routing_hash=$(grep -o 'hash \$routing_key consistent;' "$site")

# start_front LAYOUT PORTS...: nginx on CPU 0 in front of the nodes; sets nginx_port.
start_front() {
  local layout=$1 name="front-$1-$#"
  shift
  nginx_port=$(free_port)
  {
    echo "worker_processes 1; pid $work/$name.pid; error_log $work/$name-error.log;"
    echo "events { worker_connections 4096; }"
    echo "http { access_log off; client_body_temp_path $work/body; proxy_temp_path $work/proxy;"
    echo "  fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;"
    [ "$layout" = routed ] && echo "$routing_map"
    echo "  upstream nodes {"
    [ "$layout" = routed ] && echo "    $routing_hash"
    for p in "$@"; do echo "    server 127.0.0.1:$p;"; done
    echo "    keepalive 64; }"
    echo "  server { listen 127.0.0.1:$nginx_port; client_max_body_size 320k;"
    echo "    location / { proxy_pass http://nodes; proxy_http_version 1.1;"
    echo "      proxy_set_header Connection \"\"; } } }"
  } >"$work/$name.conf"
  taskset -c 0 nginx -c "$work/$name.conf" -p "$work" -e "$work/$name-error.log" -g 'daemon off;' &
  nginx_master=$!
  pids+=("$nginx_master")
  for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port))" 2>/dev/null && break; sleep 0.1; done
}

start_postgres
echo "machine: $(uptime)"
for round in $(seq "${ROUNDS:-1}"); do
for layout in $layouts; do
  for nodes in $counts; do
    node_pids=() node_ports=() metrics_ports=()
    for i in $(seq "$nodes"); do
      start_service "$work/$layout-$nodes-$i.out" --db "$pg_url" --metrics-listen 127.0.0.1:0
      node_pids+=("$node_pid") node_ports+=("$node_port")
      metrics_ports+=("$(sed -n 's/^metrics on http:\/\/127\.0\.0\.1:\([0-9]*\)\/metrics$/\1/p' "$work/$layout-$nodes-$i.out")")
    done
    start_front "$layout" "${node_ports[@]}"
    tokens="$work/$layout-$nodes-tokens.txt"
    python3 "$here/seed.py" "$nginx_port" "$rooms" >"$tokens"
    if [ "$layout" = routed ]; then
      python3 "$here/read_rooms.py" "$nginx_port" "$tokens" >/dev/null
    else
      for port in "${node_ports[@]}"; do python3 "$here/read_rooms.py" "$port" "$tokens" >/dev/null; done
    fi
    sleep 1
    rereads_before=0
    for m in "${metrics_ports[@]}"; do rereads_before=$(( rereads_before + $(metric "$m" tamber_room_rereads_total | cut -d. -f1) )); done
    pg_before=$(cpu_ticks $(postgres_pids))
    taskset -c 1 python3 "$here/writes.py" "$nginx_port" "$tokens" "$writes" >/dev/null
    sleep 1  # the last notifications reach the other nodes
    pg=$(( $(cpu_ticks $(postgres_pids)) - pg_before ))
    rereads=0 held_max=0
    for m in "${metrics_ports[@]}"; do
      rereads=$(( rereads + $(metric "$m" tamber_room_rereads_total | cut -d. -f1) ))
      held=$(metric "$m" tamber_cache_rooms | cut -d. -f1)
      [ "$held" -gt "$held_max" ] && held_max=$held
    done
    echo "  round $round, $layout, $nodes node(s), $rooms rooms, $writes writes (load $(cut -d' ' -f1 /proc/loadavg)):" \
      "PostgreSQL $(per "$pg" "$writes") ms CPU/change," \
      "re-reads/change $(awk -v r="$(( rereads - rereads_before ))" -v w="$writes" 'BEGIN {printf "%.3f", r / w}')," \
      "rooms held by the fullest node $(awk -v h="$held_max" -v r="$rooms" 'BEGIN {printf "%.2f", h / r}') of all"
    kill "$nginx_master"; wait "$nginx_master" 2>/dev/null || true
    for pid in "${node_pids[@]}"; do stop_service "$pid"; done
  done
done
done
