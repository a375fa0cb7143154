#!/usr/bin/env bash
# Sets a Wine prefix's display scale: wine_scale.sh PREFIX_DIR DPI [BASE_PREFIX]
#
# DPI is LogPixels in the prefix's HKCU\Control Panel\Desktop (96 is 100 %,
# 144 is 150 %, 192 is 200 %); Wine reads it when the prefix's server starts.
# Given BASE_PREFIX (made by wine_prefix.sh), PREFIX_DIR is first made a copy
# of it, so that the base keeps its own scale. The copy shares the Windows
# folder (nearly all of a prefix's 700 MB) through hard links, except the
# files a program may rewrite in place (the .ini files); the registry and
# everything else are files of its own.
set -euo pipefail
prefix="$1"; dpi="$2"; base="${3:-}"
wine="${TAMBER_WINE:-/usr/lib/wine/wine64}"
wineserver="${TAMBER_WINESERVER:-/usr/lib/wine/wineserver}"
[[ "$dpi" =~ ^[1-9][0-9]*$ ]] || { echo "wine_scale.sh: DPI must be a positive number, not $dpi" >&2; exit 2; }

if [ -n "$base" ]; then
  [ -f "$base/system.reg" ] || { echo "wine_scale.sh: $base is not a Wine prefix" >&2; exit 2; }
  rm -rf "$prefix"
  mkdir -p "$prefix/drive_c"
  for entry in "$base"/* "$base"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    [ "$(basename "$entry")" = drive_c ] || cp -a "$entry" "$prefix/"
  done
  for entry in "$base"/drive_c/*; do
    if [ "$(basename "$entry")" = windows ]; then
      cp -al "$entry" "$prefix/drive_c/"
    else
      cp -a "$entry" "$prefix/drive_c/"
    fi
  done
  find "$prefix/drive_c/windows" -name '*.ini' -type f -exec sh -c \
    'for f; do cp --remove-destination "$f" "$f.own" && mv "$f.own" "$f"; done' sh {} +
fi

# The registry is a text file that Wine's server reads when it starts: the
# value is written there directly while no server runs (a server would take
# seconds to start just for this). A prefix without the key gets it through
# Wine's own reg.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wineserver" -k >/dev/null 2>&1 || true
value="\"LogPixels\"=dword:$(printf '%08x' "$dpi")"
if grep -q '^\[Control Panel\\\\Desktop\]' "$prefix/user.reg"; then
  awk -v value="$value" '
    pending && /^#time=/ { print; next }
    pending { print value; pending = 0 }
    /^\[/ { inside = ($0 ~ /^\[Control Panel\\\\Desktop\]/); pending = inside }
    inside && /^"LogPixels"=/ { next }
    { print }
    END { if (pending) print value }
  ' "$prefix/user.reg" >"$prefix/user.reg.new"
  mv "$prefix/user.reg.new" "$prefix/user.reg"
else
  DISPLAY= "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  "$wineserver" -w
fi
grep -qi "^$value\$" "$prefix/user.reg"
