#!/usr/bin/env bash
# Runs the Windows program on Linux against a room service: Tamber.exe under
# Wine on a virtual display (Xvfb), its pages shown by Debian's Chromium
# behind the test-only stand-in runtime (tests/wine/chromium). It prints the
# DevTools address of that browser, through which the windows' pages can be
# seen and used.
#
#   bash scripts/run_windows.sh [--dpi N] [SERVICE_URL]    (default http://127.0.0.1:8080)
#
# --dpi sets the display scale Wine reports (96 is 100 %, the default; 144
# is 150 %, 192 is 200 %), as a laptop's display settings would.
#
# The program's local test mode reaches only 127.0.0.1, so SERVICE_URL is
# http://127.0.0.1:PORT. Start a service first, e.g. with scripts/run.sh or
#   build/service/tamber-service --listen 127.0.0.1:8080 --db /tmp/rooms.db
set -euo pipefail
cd "$(dirname "$0")/.."

dpi=96
if [ "${1:-}" = --dpi ]; then
  dpi="${2:-}"
  shift 2 || true
fi
if [[ ! "$dpi" =~ ^[1-9][0-9]{1,2}$ ]]; then
  echo "run_windows.sh: --dpi takes a scale such as 96, 120, 144 or 192, not '$dpi'" >&2
  exit 2
fi
url="${1:-http://127.0.0.1:8080}"
if [[ ! "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/?$ ]]; then
  echo "run_windows.sh: the service must be http://127.0.0.1:PORT (local test mode), not $url" >&2
  exit 2
fi
port="${BASH_REMATCH[1]}"
if ! curl -fsS -o /dev/null --max-time 3 "$url/healthz"; then
  echo "run_windows.sh: no room service answers at $url/healthz; start one first (bash scripts/run.sh)" >&2
  exit 1
fi

# What the cross build and Wine need, as the test command installs them.
bash scripts/deps.sh all
if [ -f package-lock.json ] && [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# The cross build, as the test command makes it; only the two programs are built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
if [ ! -f build-win/CMakeCache.txt ]; then
  bash shell/platform/win32/cross_deps.sh build-win
  cmake -S cmake/host_tools -B build-win/host-tools -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build build-win/host-tools --target tamber_asset_pack
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON \
    -DTAMBER_WIN_DEPS_PREFIX="$PWD/build-win/deps" \
    -DTAMBER_HOST_ASSET_PACK="$PWD/build-win/host-tools/tools/tamber_asset_pack" >/dev/null
fi
cmake --build build-win --target tamber_exe tamber_standin_loader tamber_window_state

# A Wine prefix of its own, kept between runs with the program's session in it.
prefix="$PWD/build-win/run/wineprefix"
[ -f "$prefix/system.reg" ] || bash tests/wine/wine_prefix.sh "$prefix"
bash tests/wine/wine_scale.sh "$prefix" "$dpi"
# A screen with room for the main window at the scale.
screen=1024x768x24
[ "$dpi" -le 120 ] || screen=2048x1536x24
exec node tests/wine/chromium/run_windows.mjs --prefix "$prefix" --work "$PWD/build-win/run/work" \
  --win-build "$PWD/build-win" --port "$port" --screen "$screen"
