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
# No window manager runs on the tests' displays: Wine draws each window's
# frame itself, as Windows does, rather than leave a frame to a manager that
# is not there (and cut it from the X window meanwhile). The program's
# windows keep only Windows' invisible resize border outside their page.
DISPLAY= "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
"$wineserver" -w
test -f "$prefix/system.reg"
grep -q '"Decorated"="N"' "$prefix/user.reg"
