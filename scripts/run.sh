#!/usr/bin/env bash
# Builds everything and runs the system on this machine: the room service on
# 127.0.0.1:8080 with its SQLite database, and the desktop program against it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DTAMBER_BUILD_TESTS=OFF >/dev/null
cmake --build build

echo "The desktop program and the room service are not built yet."
