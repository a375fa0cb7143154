#!/usr/bin/env bash
# Builds tamber-service as the release before this one had it (the commit in
# service/RELEASE_BEFORE) into DIR/build/service/tamber-service, for the test
# that runs nodes of both builds on one database. Compiles through ccache like
# every other tree, so a second run costs seconds.
#
#   scripts/build_release_before.sh [DIR]     (default: build-release-before)
#
# The source comes from this clone's history; a shallow clone fetches the one
# commit from origin first.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build-release-before}")"
commit="$(grep -v '^#' service/RELEASE_BEFORE | head -n 1 | tr -d '[:space:]')"
if ! git cat-file -e "$commit^{commit}" 2>/dev/null; then
  git fetch --quiet --depth=1 origin "$commit" || {
    echo "build_release_before.sh: commit $commit is not in this clone and origin did not give it" >&2
    exit 1
  }
fi
full="$(git rev-parse "$commit^{commit}")"
if [ "$(cat "$out/commit" 2>/dev/null)" != "$full" ]; then
  rm -rf "$out"
  mkdir -p "$out/src"
  git archive "$full" | tar -x -C "$out/src"
  echo "$full" >"$out/commit"
fi
export CCACHE_BASEDIR="$out/src" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DTAMBER_BUILD_TESTS=OFF >/dev/null
cmake --build "$out/build" --target tamber-service
