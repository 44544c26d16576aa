#!/usr/bin/env bash
# Builds and runs every test: release build (unit, integration, end to end), the arm64 node under
# qemu-user, the unit and integration tests again under ASan+UBSan, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

start=$SECONDS
step() { printf '\n=== %s (at %ds)\n' "$*" $((SECONDS - start)); }

step "C++ format check"
bash tools/format.sh --check

step "page build and unit tests"
bash tools/page.sh test

step "arm64 node build"
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"

step "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

step "release tests"
ctest --preset release

step "asan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

step "asan tests"
# ASan's frames are several times larger than the release build's: give the JSON reader's deepest
# allowed nesting (10000 levels) the room it has in a release build's 8 MiB.
(ulimit -s 65536 && ctest --preset asan -LE 'e2e|gui|static')

step "fuzz targets, a short run of each"
bash node/fuzz/run.sh "${QUILBAN_FUZZ_SECONDS:-30}"

step "done"
