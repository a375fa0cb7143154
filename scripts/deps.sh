#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests use.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Usage: deps.sh [build|test|all]   (default all)
# "build" is what compiling needs; "test" what only the tests run (servers,
# displays, browsers, Wine, checkers), so the test command can install those
# while the trees compile.
group=${1:-all}

build_packages=(
  cmake g++ make pkg-config ninja-build ccache
  nlohmann-json3-dev libbrotli-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libsqlite3-dev
  # the room service reads photos' JPEG headers
  libturbojpeg0-dev
  # the room service on PostgreSQL, and its metrics for operators
  libpq-dev prometheus-cpp-dev
  libwebkit2gtk-4.1-dev
  # Windows pieces: cross compiler, GoogleTest's sources and the installer
  g++-mingw-w64-x86-64 googletest nsis
  # the Debian packages
  dpkg-dev
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-19 libclang-rt-19-dev
  # helpers the scripts use
  curl ca-certificates python3 procps time
)
test_packages=(
  # the servers the service tests start themselves, and the metrics checker
  postgresql nginx-light prometheus
  # the model-based test of the room service (Debian's Python runs it)
  python3-hypothesis python3-psycopg2
  # desktop tests: a display, a window manager and tools to look at windows
  xvfb xauth openbox x11-utils wmctrl xdotool xclip imagemagick webkit2gtk-driver
  dbus-x11 at-spi2-core
  # the accessibility tree as a screen reader reads it, and a clipboard manager
  python3-pyatspi python3-xlib
  # browser tests: they drive the headless shell, which does without the
  # full browser's windows
  chromium-headless-shell
  # ...and the one check only the full browser answers: whether the browser
  # page can be installed as an app (it needs a profile kept on disk)
  chromium
  # Windows pieces under Wine, and tools to read the executable
  wine64 python3-pefile icoutils
  # Debian packages: their checkers, and what installing them recommends
  lintian desktop-file-utils appstream systemd adduser fonts-noto-color-emoji
)
case "$group" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: deps.sh [build|test|all]" >&2; exit 2 ;;
esac

# Node.js comes from Debian only where the machine has none of its own.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

# One query for the whole list: a query per package takes a minute on a busy
# machine with a large package database.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ install ok installed$/ { print $1 }' || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -q
  apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
