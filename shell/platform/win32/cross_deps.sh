#!/usr/bin/env bash
# Builds the libraries the Windows cross build links and Debian ships no
# mingw build of, into one prefix that cmake/mingw-w64.cmake searches:
#   - Brotli, from Debian's source package (patches applied), as static
#     libraries that carry their common part, so -lbrotlidec needs nothing else;
#   - GoogleTest, from Debian's googletest package (/usr/src/googletest);
#   - nlohmann-json, header-only, copied from the build machine.
#
# Usage: cross_deps.sh BUILD_DIR        (the prefix is BUILD_DIR/deps)
# Does nothing when the prefix is already complete.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"
work="$build/deps-work"
prefix="$build/deps"
toolchain="$root/cmake/mingw-w64.cmake"
stamp="$prefix/.complete-1"

[ -f "$stamp" ] && exit 0
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"

quiet() {  # quiet LOG CMD...: keeps the output unless the command fails
  local log="$work/$1"; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "cross_deps.sh: failed: $*" >&2; exit 1; }
}

# --- Brotli ----------------------------------------------------------------
# Source packages come through apt from a list of our own, so the machine's
# apt configuration stays as it is. apt checks the source index against the
# Debian archive key and every file against the index.
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  >"$apt_dir/sources.list"
apt_opts=(
  -q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root
)
quiet apt-update.log apt-get "${apt_opts[@]}" update
(cd "$work" && quiet apt-source.log apt-get "${apt_opts[@]}" source brotli)
brotli_src="$(find "$work" -maxdepth 1 -type d -name 'brotli-*' | head -n 1)"
brotli_version="${brotli_src##*/brotli-}"

quiet brotli-configure.log cmake -S "$brotli_src" -B "$work/brotli-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBROTLI_DISABLE_TESTS=ON
quiet brotli-build.log cmake --build "$work/brotli-build" \
  --target brotlicommon-static brotlidec-static brotlienc-static

mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
cp -r "$brotli_src/c/include/brotli" "$prefix/include/"
merge() {  # merge OUT IN...: one archive holding every member of the inputs
  local out="$1"; shift
  { echo "CREATE $out"; for lib in "$@"; do echo "ADDLIB $lib"; done; echo SAVE; echo END; } \
    | x86_64-w64-mingw32-ar -M
  x86_64-w64-mingw32-ranlib "$out"
}
b="$work/brotli-build"
merge "$prefix/lib/libbrotlicommon.a" "$b/libbrotlicommon-static.a"
merge "$prefix/lib/libbrotlidec.a" "$b/libbrotlidec-static.a" "$b/libbrotlicommon-static.a"
merge "$prefix/lib/libbrotlienc.a" "$b/libbrotlienc-static.a" "$b/libbrotlicommon-static.a"
for name in common dec enc; do
  cat >"$prefix/lib/pkgconfig/libbrotli$name.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libbrotli$name
Description: Brotli $name library (static, Windows)
Version: $brotli_version
Libs: -L\${libdir} -lbrotli$name
Cflags: -I\${includedir}
EOF
done

# --- GoogleTest --------------------------------------------------------------
quiet gtest-configure.log cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix"
quiet gtest-build.log cmake --build "$work/gtest-build" --target install

# --- nlohmann-json -----------------------------------------------------------
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

touch "$stamp"
rm -rf "$work"
