#!/bin/sh
# Builds the node's libFuzzer targets with clang and runs each for a while.
#   node/fuzz/run.sh [seconds per target, default 30] [build directory, default build/fuzz]
# Findings go to the build directory (crash-*, leak-*, timeout-*); the seed corpus in
# node/fuzz/corpus is copied, never written to. Exit status 1 when any target fails.
set -eu
seconds=${1:-30}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$root/build/fuzz}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILBAN_FUZZ=ON -DQUILBAN_BUILD_DESKTOP=OFF -DQUILBAN_BUILD_TESTS=OFF >/dev/null
targets="multipart_fuzz range_fuzz token_fuzz json_body_fuzz h2_fuzz"
cmake --build "$build" --target $targets -j4
status=0
for t in $targets; do
  work="$build/fuzz-runs/$t"
  mkdir -p "$work/corpus"
  cp -n "$root/node/fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null || true
  echo "== $t for ${seconds}s"
  if ! (cd "$work" && "$build/node/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 corpus); then
    echo "!! $t failed; see $work" >&2
    status=1
  fi
done
exit $status
