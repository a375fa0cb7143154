#!/usr/bin/env bash
# Runs one Windows program under Wine with a display of its own.
#
#   wine_run.sh PREFIX_DIR WORK_DIR PROGRAM.exe [ARGS...]
#
# PREFIX_DIR is the Wine prefix (made by wine_prefix.sh). The program runs with
# WORK_DIR as its current directory. Its exit status is ours. Xvfb is needed
# because Wine's clipboard and windows live on an X display.
set -euo pipefail

prefix="$1"; work="$2"; shift 2
wine="${TAMBER_WINE:-/usr/lib/wine/wine64}"
wineserver="${TAMBER_WINESERVER:-/usr/lib/wine/wineserver}"
# Quiet, except for the channels that explain a window or display failure.
export WINEPREFIX="$prefix" WINEDEBUG="-all,err+winediag,err+x11drv,err+win"
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=""
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "$displayfile"
}
displayfile="$(mktemp)"
trap cleanup EXIT

# -displayfd lets Xvfb pick a free display and tell us which. -noreset: by
# default the server resets when its last client leaves, and a client that
# connects during that reset is dropped. Here the probe below leaves just
# before Wine connects, so without it a loaded machine sometimes saw the
# display answer once and then refuse.
exec 3<>"$displayfile"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
exec 3>&-
display="$(head -n 1 "$displayfile")"
[ -n "$display" ] || { echo "wine_run.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
# The display number comes before the server takes clients on a loaded
# machine; Wine must not meet a display that refuses it.
for _ in $(seq 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || { echo "wine_run.sh: display $DISPLAY does not answer" >&2; exit 1; }

mkdir -p "$work"
cd "$work"
status=0
"$wine" "$@" || status=$?
"$wineserver" -w >/dev/null 2>&1 || true
exit "$status"
