#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests use.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config ninja-build ccache
  nlohmann-json3-dev libbrotli-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libsqlite3-dev
  # room service on PostgreSQL, and the servers its tests start themselves
  libpq-dev postgresql nginx-light
  # metrics for operators, and the checker their tests run
  prometheus-cpp-dev prometheus
  libwebkit2gtk-4.1-dev
  # desktop tests: a display, a window manager and tools to look at windows
  xvfb xauth openbox x11-utils wmctrl xdotool xclip imagemagick webkit2gtk-driver
  dbus-x11 at-spi2-core
  # browser tests: they drive the headless shell, which does without the
  # full browser's windows
  chromium chromium-headless-shell
  # Windows pieces: cross compiler, Wine and tools to read the executable
  g++-mingw-w64-x86-64 wine64 python3-pefile icoutils googletest dpkg-dev nsis
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-19 libclang-rt-19-dev
  # helpers the scripts use
  curl ca-certificates python3 procps time
  # Debian packages: their checkers, and what installing them recommends
  lintian desktop-file-utils appstream systemd adduser fonts-noto-color-emoji
)

# Node.js comes from Debian only where the machine has none of its own.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -q
  apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
