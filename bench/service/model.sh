#!/usr/bin/env bash
# Long runs of the room service's model-based test (tests/service/model_test.py):
#
#   bash bench/service/model.sh SEED STEPS [EXAMPLES] [SERVICE]
#
# SEED picks the sequences, STEPS bounds each one, EXAMPLES (default 200) is
# how many sequences run. SERVICE defaults to build/service/tamber-service.
# A failure prints the shortened sequence Hypothesis found; the same SEED,
# STEPS and EXAMPLES find it again. TAMBER_MODEL_KEEP=1 keeps the cluster's
# folder (node logs, PostgreSQL's log, nginx's configuration).
# TAMBER_MODEL_LEAVE_OUT="rule ..." leaves rules out, to look past a fault
# known already while it is being mended.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -lt 2 ]; then
  echo "usage: $0 SEED STEPS [EXAMPLES] [SERVICE]" >&2
  exit 2
fi
seed=$1 steps=$2 examples=${3:-200} service=${4:-build/service/tamber-service}
leave_out=()
for rule in ${TAMBER_MODEL_LEAVE_OUT:-}; do
  leave_out+=(--leave-out "$rule")
done
exec /usr/bin/python3 tests/service/model_test.py --service "$service" \
  --seed "$seed" --steps "$steps" --examples "$examples" "${leave_out[@]}"
