#!/usr/bin/env bash
# Builds everything and runs the system on this machine: the room service on
# 127.0.0.1:8080 with its SQLite database in the per-user data folder, and
# the desktop program against it (--local-test 8080). The service stops when
# the program ends.
#
#   bash scripts/run.sh            run on the current display
#   TAMBER_XVFB=1 bash scripts/run.sh   run on a virtual display (xvfb-run)
set -euo pipefail
cd "$(dirname "$0")/.."

port=8080
build=${TAMBER_BUILD_DIR:-build}

bash scripts/deps.sh
# A release-like build: no tests, and WebDriver automation switched off even
# when the same build folder was configured for the tests before.
cmake -S . -B "$build" -G Ninja -DTAMBER_BUILD_TESTS=OFF -DTAMBER_DESKTOP_AUTOMATION=OFF >/dev/null
cmake --build "$build" --target tamber tamber-service

program="$build/shell/platform/gtk/tamber"
service_bin="$build/service/tamber-service"

use_xvfb=${TAMBER_XVFB:-0}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "$use_xvfb" != 1 ]; then
  echo "There is no display to show the desktop program on (DISPLAY is not set)."
  echo "Run it on a virtual display instead:"
  echo "    TAMBER_XVFB=1 bash scripts/run.sh"
  echo "or on a display of your own, e.g.:"
  echo "    Xvfb :5 -screen 0 1280x900x24 & openbox --sm-disable &  # with DISPLAY=:5"
  echo "    DISPLAY=:5 bash scripts/run.sh"
  if [ -t 0 ]; then
    read -r -p "Run it under xvfb-run now? [y/N] " answer
    case "$answer" in y | Y | yes) use_xvfb=1 ;; *) exit 1 ;; esac
  else
    exit 1
  fi
fi

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
data_dir="$data_home/app.tamber.widget"
mkdir -p "$data_dir"

service_log=$(mktemp -t tamber-service.XXXXXX.log)
service_pid=""
stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT
trap 'exit 130' INT TERM

"$service_bin" --listen "127.0.0.1:$port" --db "$data_dir/rooms.db" >"$service_log" 2>&1 &
service_pid=$!
# The service says exactly when it is ready; anything else means it failed.
for _ in $(seq 1 100); do
  if grep -q "^listening on http://127.0.0.1:$port" "$service_log"; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "The room service did not start (is port $port already in use?):" >&2
    cat "$service_log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "^listening on" "$service_log"; then
  echo "The room service did not report that it is listening:" >&2
  cat "$service_log" >&2
  exit 1
fi
echo "Room service on http://127.0.0.1:$port (database $data_dir/rooms.db, log $service_log)"

status=0
if [ "$use_xvfb" = 1 ]; then
  # A window manager keeps keep-on-top, minimise and moving working.
  xvfb-run -a -s "-screen 0 1280x900x24" \
    sh -c 'openbox --sm-disable >/dev/null 2>&1 & exec "$0" "$@"' \
    "$program" --local-test "$port" || status=$?
else
  "$program" --local-test "$port" || status=$?
fi
exit "$status"
