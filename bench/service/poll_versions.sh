#!/usr/bin/env bash
# Two versions of the node side by side on the poll path: keep-alive polls
# that find nothing newer at 2000 connections, round after round, each round
# measuring nginx `return 204;`, both versions on SQLite and on PostgreSQL,
# then nginx again. Gives each server's CPU time per answer, nginx's over each
# node's, and the other version's over this one's within the same round, with
# the medians over the rounds. The versions take turns going first, so load
# that grows or fades within a round favours neither.
#
#   bash bench/service/poll_versions.sh BUILD_DIR OTHER_BUILD_DIR
#
# ROUNDS (5) and DURATION (8s, each run) change the runs.
set -euo pipefail
BENCH_DEFAULT_DURATION=8s
source "$(dirname "$0")/common.sh"
old=${2:?usage: poll_versions.sh BUILD_DIR OTHER_BUILD_DIR}
rounds=${ROUNDS:-5}
start_postgres
start_nginx nginx.conf.in nginx
start_service "$work/n-sq.out" --db "$work/n.db"; n_sq=($node_port $node_pid)
python3 "$here/seed.py" "$node_port" 250 >"$work/n-sq.tok"
start_service "$work/n-pg.out" --db "$pg_url"; n_pg=($node_port $node_pid)
python3 "$here/seed.py" "$node_port" 250 >"$work/n-pg.tok"
pg_port=${pg_url##*:}; "$pg_bin/createdb" -h 127.0.0.1 -p "${pg_port%%/*}" -U postgres other
mine=$service_bin; service_bin="$old/service/tamber-service"
start_service "$work/o-sq.out" --db "$work/o.db"; o_sq=($node_port $node_pid)
python3 "$here/seed.py" "$node_port" 250 >"$work/o-sq.tok"
start_service "$work/o-pg.out" --db "${pg_url%/postgres}/other"; o_pg=($node_port $node_pid)
python3 "$here/seed.py" "$node_port" 250 >"$work/o-pg.tok"
service_bin=$mine
cpu() {  # PORT TOKENS PID -> us CPU per answer
  local before ticks
  before=$(cpu_ticks "$3")
  TOKENS=$2 taskset -c 1 wrk -t1 -c2000 -d"$duration" -s "$here/poll.lua" "http://127.0.0.1:$1" >"$work/wrk.out"
  ticks=$(( $(cpu_ticks "$3") - before ))
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" '/requests in/ {printf "%.3f", t*1e6/hz/$1}' "$work/wrk.out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.3f", (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }
r_nsq=() r_osq=() r_npg=() r_opg=()
r_psq=() r_ppg=()
for r in $(seq "$rounds"); do
  a=$(cpu "$nginx_port" "$work/n-sq.tok" "$nginx_worker")
  # The order alternates, so a load that grows or fades within a round
  # favours neither version.
  if [ $((r % 2)) -eq 1 ]; then
    nsq=$(cpu "${n_sq[0]}" "$work/n-sq.tok" "${n_sq[1]}")
    osq=$(cpu "${o_sq[0]}" "$work/o-sq.tok" "${o_sq[1]}")
    opg=$(cpu "${o_pg[0]}" "$work/o-pg.tok" "${o_pg[1]}")
    npg=$(cpu "${n_pg[0]}" "$work/n-pg.tok" "${n_pg[1]}")
  else
    osq=$(cpu "${o_sq[0]}" "$work/o-sq.tok" "${o_sq[1]}")
    nsq=$(cpu "${n_sq[0]}" "$work/n-sq.tok" "${n_sq[1]}")
    npg=$(cpu "${n_pg[0]}" "$work/n-pg.tok" "${n_pg[1]}")
    opg=$(cpu "${o_pg[0]}" "$work/o-pg.tok" "${o_pg[1]}")
  fi
  b=$(cpu "$nginx_port" "$work/n-sq.tok" "$nginx_worker")
  ng=$(awk -v a="$a" -v b="$b" 'BEGIN{print (a+b)/2}')
  q() { awk -v n="$1" -v x="$2" 'BEGIN{printf "%.3f", n/x}'; }
  r_nsq+=("$(q "$ng" "$nsq")") r_osq+=("$(q "$ng" "$osq")") r_npg+=("$(q "$ng" "$npg")") r_opg+=("$(q "$ng" "$opg")")
  r_psq+=("$(q "$osq" "$nsq")") r_ppg+=("$(q "$opg" "$npg")")
  echo "round $r: nginx $a/$b us; this sqlite $nsq (${r_nsq[-1]}), other sqlite $osq (${r_osq[-1]}), this pg $npg (${r_npg[-1]}), other pg $opg (${r_opg[-1]}); other/this sqlite ${r_psq[-1]} pg ${r_ppg[-1]}; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "medians of nginx/node CPU per answer: this sqlite $(median "${r_nsq[@]}"), other sqlite $(median "${r_osq[@]}"), this pg $(median "${r_npg[@]}"), other pg $(median "${r_opg[@]}")"
echo "medians of other/this CPU per answer (paired in each round): sqlite $(median "${r_psq[@]}"), pg $(median "${r_ppg[@]}")"
