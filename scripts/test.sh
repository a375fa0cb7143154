#!/usr/bin/env bash
# Builds everything and runs every test. The last line printed is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# The Windows pieces are cross-built in a tree of their own; the native test
# run below runs their tests under Wine.
if [ -f cmake/mingw-w64.cmake ]; then
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
  cmake --build build-win
fi

cmake -S . -B build -G Ninja -DTAMBER_BUILD_TESTS=ON -DTAMBER_WIN_BUILD_DIR="$PWD/build-win" >/dev/null
cmake --build build
cd build
ctest --output-on-failure -j2
