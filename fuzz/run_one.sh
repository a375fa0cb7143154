#!/usr/bin/env bash
# One bounded run of a fuzz target, as a test: the seeds are read, new
# inputs go to a work folder in the build tree (never into git), and a crash
# or a failed property leaves its input there as crash-*.
#
#   run_one.sh TARGET_BINARY SEED_DIR WORK_DIR SECONDS
set -euo pipefail
binary=$1 seeds=$2 work=$3 seconds=$4
[ -x "$binary" ] || { echo "no fuzz target $binary: build the fuzz tree first (scripts/test.sh does)" >&2; exit 1; }
mkdir -p "$work/corpus"
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
