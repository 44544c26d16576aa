#!/usr/bin/env bash
# Runs the benchmarks by hand (never part of the tests): each bench/<name>/run.sh in turn, or only
# the ones named. Usage: bench/run.sh [name...]
set -euo pipefail
cd "$(dirname "$0")"
names=("$@")
if ((${#names[@]} == 0)); then
  for d in */; do [[ -x $d/run.sh ]] && names+=("${d%/}"); done
fi
for n in "${names[@]}"; do
  echo "=== bench $n"
  "./$n/run.sh"
done
