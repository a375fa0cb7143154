#!/usr/bin/env bash
# Makes a fresh Wine prefix for the tests: wine_prefix.sh PREFIX_DIR
set -euo pipefail
prefix="$1"
wine="${TAMBER_WINE:-/usr/lib/wine/wine64}"
wineserver="${TAMBER_WINESERVER:-/usr/lib/wine/wineserver}"
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display: the first boot only writes the prefix. Mono and Gecko are not
# wanted (and cannot be downloaded), hence the overrides.
DISPLAY= "$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
test -f "$prefix/system.reg"
