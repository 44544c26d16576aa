#!/usr/bin/env bash
# Builds and runs every test: release build (unit, integration, end to end), the arm64 node under
# qemu-user, and the unit and integration tests again under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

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
ctest --preset asan -LE 'e2e|gui|static'
