#!/usr/bin/env bash
# Long runs of the page's model-based test: bench/page/model.sh SEED STEPS
# runs STEPS steps (commands that were taken) from SEED and prints how many
# ran before the first failure, if any; a failure prints the shortened
# sequence and the path that replays it (TAMBER_MODEL_PATH).
set -euo pipefail
cd "$(dirname "$0")/../.."
seed="${1:?usage: bench/page/model.sh SEED STEPS}"
steps="${2:?usage: bench/page/model.sh SEED STEPS}"
export TAMBER_SERVICE_BIN="${TAMBER_SERVICE_BIN:-$PWD/build/service/tamber-service}"
TAMBER_MODEL_SEED="$seed" TAMBER_MODEL_STEPS="$steps" \
  exec node --test --test-reporter=spec tests/browser/page-model.test.js
