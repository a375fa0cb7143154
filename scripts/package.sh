#!/usr/bin/env bash
# Builds the two Debian packages, tamber and tamber-service, from a Release
# build of their own (never the test build, which carries test-only switches):
#
#   bash scripts/package.sh [BUILD_DIR]      (default build-pkg)
#
# The packages land in BUILD_DIR; install them with
#   apt-get install ./BUILD_DIR/tamber_*.deb ./BUILD_DIR/tamber-service_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-pkg}

if [ "${TAMBER_SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/deps.sh
fi

# Debian's hardening flags (stack protector, fortify, full RELRO, PIE),
# without debug information, which the packages would strip again anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /')"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# A unity build: the same program, compiled in batches of files, so the heavy
# headers (Beast, Asio) are compiled a few times rather than once per file.

cmake -S . -B "$build" -G Ninja \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER"} \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DTAMBER_BUILD_TESTS=OFF \
  -DTAMBER_BUILD_BENCH=OFF \
  -DTAMBER_DESKTOP_AUTOMATION=OFF >/dev/null
cmake --build "$build" -j2
rm -f "$build"/tamber_*.deb "$build"/tamber-service_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/tamber_*.deb "$build"/tamber-service_*.deb
