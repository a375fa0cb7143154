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
# Brotli and GoogleTest have no mingw build in Debian: the first run builds
# them into build-win/deps (Brotli from Debian's source package).
# The page's asset table is made by a build-machine tool, built first on its
# own; the WebView2 SDK is restored from NuGet by the cross build's configure.
if [ -f cmake/mingw-w64.cmake ]; then
  bash shell/platform/win32/cross_deps.sh build-win
  cmake -S cmake/host_tools -B build-win/host-tools -G Ninja >/dev/null
  cmake --build build-win/host-tools --target tamber_asset_pack
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DTAMBER_WIN_DEPS_PREFIX="$PWD/build-win/deps" \
    -DTAMBER_HOST_ASSET_PACK="$PWD/build-win/host-tools/tools/tamber_asset_pack" >/dev/null
  cmake --build build-win
fi

# The Debian packages come from a Release build of their own (build-pkg); the
# package tests below install them on this machine and purge them again.
TAMBER_SKIP_DEPS=1 bash scripts/package.sh build-pkg

# The fuzz targets are built by clang in a tree of their own; the native
# test run below runs each for a few seconds (tests fuzz.*).
cmake -S . -B build-fuzz -G Ninja -DTAMBER_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build-fuzz --target tamber_fuzz

cmake -S . -B build -G Ninja -DTAMBER_BUILD_TESTS=ON -DTAMBER_DESKTOP_AUTOMATION=ON -DTAMBER_WIN_BUILD_DIR="$PWD/build-win" \
  -DTAMBER_PACKAGE_DIR="$PWD/build-pkg" -DTAMBER_FUZZ_BUILD_DIR="$PWD/build-fuzz" >/dev/null
cmake --build build
cd build
ctest --output-on-failure -j2
