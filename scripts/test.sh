#!/usr/bin/env bash
# Builds everything and runs every test. The last line printed is ctest's summary.
#
# TAMBER_PHASE_LOG=FILE appends one line per phase to FILE: its name, wall
# seconds and processor seconds (user + system of everything it ran), the
# figures a change to this script is judged by.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() {  # phase NAME CMD...
  local name="$1"; shift
  if [ -z "${TAMBER_PHASE_LOG:-}" ]; then
    "$@"
    return
  fi
  # /usr/bin/time comes with deps.sh, so the first phase of a fresh machine
  # gets its wall time only.
  if [ ! -x /usr/bin/time ]; then
    local start=$SECONDS rc=0
    "$@" || rc=$?
    printf "%-11s wall %7.1f s  cpu       ? s  load %s\n" "$name" "$((SECONDS - start))" \
      "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$TAMBER_PHASE_LOG"
    return "$rc"
  fi
  local times rc=0
  times="$(mktemp)"
  /usr/bin/time -o "$times" -f "%e %U %S" "$@" || rc=$?
  tail -n 1 "$times" | awk -v name="$name" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
    '{ printf "%-11s wall %7.1f s  cpu %7.1f s  load %s\n", name, $1, $2 + $3, load }' >>"$TAMBER_PHASE_LOG"
  rm -f "$times"
  return "$rc"
}

# What compiling needs is installed first; what only the tests run is
# installed meanwhile, while the trees compile (the install waits on disk and
# network, the compiler on the processors), and waited for before the test
# tree is configured, since that looks for the tools its tests run.
phase deps bash scripts/deps.sh build
test_deps_log="$(mktemp)"
phase deps-test bash scripts/deps.sh test >"$test_deps_log" 2>&1 &
test_deps=$!
# The room service of the release before this one, which the mixed-build
# test runs beside this build: compiled meanwhile, mostly while the install
# above waits on disk and network, and waited for before the tests run.
before_log="$(mktemp)"
phase old-service bash scripts/build_release_before.sh build-release-before >"$before_log" 2>&1 &
before=$!
# A run that stops early still lets the install finish rather than leave dpkg
# half done.
trap 'wait "$test_deps" 2>/dev/null || true; wait "$before" 2>/dev/null || true' EXIT

# npm ci empties node_modules first; a tree installed from this very lock
# file is kept.
if [ -f package-lock.json ]; then
  lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
  if [ "$(cat node_modules/.tamber-lock 2>/dev/null)" != "$lock_sum" ]; then
    phase npm npm ci --no-audit --no-fund --loglevel=error
    echo "$lock_sum" >node_modules/.tamber-lock
  fi
fi

# Every tree compiles through ccache. Its cache lives outside the checkout, so
# a second run, and a clone in another folder (paths are kept relative to the
# checkout, and the build folder is not hashed), reuse what the first compiled.
# The fuzz tree's precompiled header is cacheable only with the sloppiness below.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The trees built only to be tested compile with light optimisation and line
# tables rather than -O2 -g (half the compile time; a backtrace still names
# file and line), and as unity builds: Beast, Asio and GoogleTest are parsed
# and instantiated once per batch of files instead of once per file, which
# more than halves what is left. The packages keep their own Release flags.
test_flags=("${launcher[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON)

# The Windows pieces are cross-built in a tree of their own; the native test
# run below runs their tests under Wine.
# Brotli and GoogleTest have no mingw build in Debian: the first run builds
# them into build-win/deps (Brotli from Debian's source package).
# The page's asset table is made by a build-machine tool, built first on its
# own; the WebView2 SDK is restored from NuGet by the cross build's configure.
if [ -f cmake/mingw-w64.cmake ]; then
  phase win-deps bash shell/platform/win32/cross_deps.sh build-win
  cmake -S cmake/host_tools -B build-win/host-tools -G Ninja "${launcher[@]}" >/dev/null
  phase host-tools cmake --build build-win/host-tools --target tamber_asset_pack
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "${test_flags[@]}" \
    -DTAMBER_WIN_DEPS_PREFIX="$PWD/build-win/deps" \
    -DTAMBER_HOST_ASSET_PACK="$PWD/build-win/host-tools/tools/tamber_asset_pack" >/dev/null
  phase build-win cmake --build build-win
fi

# The Debian packages come from a Release build of their own (build-pkg); the
# package tests below install them on this machine and purge them again.
phase build-pkg env TAMBER_SKIP_DEPS=1 bash scripts/package.sh build-pkg

# The fuzz targets are built by clang in a tree of their own; the native
# test run below runs each for a few seconds (tests fuzz.*).
cmake -S . -B build-fuzz -G Ninja -DTAMBER_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 "${test_flags[@]}" >/dev/null
phase build-fuzz cmake --build build-fuzz --target tamber_fuzz

waited=$SECONDS
if ! wait "$test_deps"; then
  cat "$test_deps_log" >&2
  echo "test.sh: installing the test packages failed" >&2
  exit 1
fi
rm -f "$test_deps_log"
[ -z "${TAMBER_PHASE_LOG:-}" ] ||
  printf "%-11s wall %7.1f s  (the builds waited for deps-test)\n" deps-wait "$((SECONDS - waited))" >>"$TAMBER_PHASE_LOG"

cmake -S . -B build -G Ninja "${test_flags[@]}" -DTAMBER_BUILD_TESTS=ON -DTAMBER_DESKTOP_AUTOMATION=ON \
  -DTAMBER_WIN_BUILD_DIR="$PWD/build-win" -DTAMBER_PACKAGE_DIR="$PWD/build-pkg" \
  -DTAMBER_FUZZ_BUILD_DIR="$PWD/build-fuzz" >/dev/null
phase build cmake --build build
# Without it the mixed-build test fails (under CI=true) rather than the run.
if ! wait "$before"; then
  cat "$before_log" >&2
  echo "test.sh: building the release before this one failed; the mixed-build test will say so" >&2
fi
rm -f "$before_log"
cd build
# Four at a time on two cores: most tests wait on a browser, a display, Wine
# or a server rather than on the processor. Those that must run alone say so
# themselves (RUN_SERIAL, RESOURCE_LOCK).
phase ctest ctest --output-on-failure -j4
