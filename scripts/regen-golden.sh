#!/bin/sh
# Regenerates the golden traces in tests/golden/ from the current driver:
# for each NAME.json, NAME.trace is rewritten with boardsim's --trace.
# Run it only when the driver's behaviour changes on purpose, then review
# `git diff tests/golden` line by line before committing.
#
#   scripts/regen-golden.sh [BOARDSIM]     (default: build/bin/boardsim)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
boardsim=${1:-$root/build/bin/boardsim}
if [ ! -x "$boardsim" ]; then
  echo "regen-golden: $boardsim not found; build first (./run.sh or cmake --build build)" >&2
  exit 2
fi
for scenario in "$root"/tests/golden/*.json; do
  trace=${scenario%.json}.trace
  "$boardsim" "$scenario" --quiet --trace "$trace"
  echo "regen-golden: $(basename "$trace"): $(wc -l < "$trace") lines"
done
