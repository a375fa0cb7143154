#!/usr/bin/env bash
# Longer fuzz runs for a person who wants them (the test command runs each
# target for a few seconds only).
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]     (default: 600 s, every target)
#
# Builds the fuzz tree in build-fuzz/ with clang, then runs the targets one
# after another at low priority (JOBS=2 runs two at once). Each keeps its
# growing corpus in build-fuzz/corpus/<target>/ across runs, seeded from
# fuzz/corpus/<target>/; a crash or failed property is saved as
# build-fuzz/artifacts/<target>/crash-* and reproduced with
#   build-fuzz/fuzz/<target>_fuzz build-fuzz/artifacts/<target>/crash-...
# The last lines give per target the executions, coverage and corpus size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
build=${BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-1}
clang=${CLANGXX:-clang++-19}

command -v "$clang" >/dev/null || { echo "$clang not found: bash scripts/deps.sh installs it" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DTAMBER_FUZZ=ON -DCMAKE_CXX_COMPILER="$clang" >/dev/null
cmake --build "$build" --target tamber_fuzz -j2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do n=$(basename "$f" .cpp); targets+=("${n%_fuzz}"); done
fi

run_target() {
  local name=$1
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$build/logs"
  nice -n 10 "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" \
    "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
}

status=0
running=0
for name in "${targets[@]}"; do
  echo "fuzzing $name for ${seconds}s (log: $build/logs/$name.log)"
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || status=1; running=$((running - 1)); fi
done
while [ "$running" -gt 0 ]; do wait -n || status=1; running=$((running - 1)); done

printf '%-16s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for name in "${targets[@]}"; do
  log=$build/logs/$name.log
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  last=$(grep -E '^#[0-9]+.*(cov|DONE)' "$log" | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(ls "$build/corpus/$name" | wc -l)
  if grep -qE 'ERROR: libFuzzer|property failed|runtime error|ERROR: AddressSanitizer' "$log"; then result=FAILED; else result=ok; fi
  printf '%-16s %12s %8s %8s %8s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$result"
done
exit $status
