#!/usr/bin/env bash
# Both node builds are fully static, the x86-64 one is within its size, and the arm64 one starts
# and answers under qemu-user.
# Usage: static_builds_test.sh AMD64_BINARY ARM64_BINARY
set -euo pipefail
amd64=$1 arm64=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for b in "$amd64" "$arm64"; do
  [[ -x $b ]] || fail "$b is missing"
  file -b "$b" | grep -q 'statically linked' || fail "$b is not statically linked: $(file -b "$b")"
done
file -b "$amd64" | grep -q 'x86-64' || fail "$amd64 is not x86-64"
file -b "$arm64" | grep -q 'aarch64' || fail "$arm64 is not aarch64"

[[ $(qemu-aarch64-static "$arm64" version) == 0.1.0 ]] || fail "arm64 version"

# The x86-64 node, stripped, stays within 8 MiB: it is copied to every host it serves.
work=$(mktemp -d)
strip -o "$work/stripped" "$amd64"
size=$(stat -c %s "$work/stripped")
rm -rf "$work"
((size <= 8 * 1024 * 1024)) || fail "stripped x86-64 node is $size bytes, over 8 MiB"

work=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUILBAN_NODE_DATA_DIR=$work/data QUILBAN_NODE_LISTEN=127.0.0.1:$port \
  qemu-aarch64-static "$arm64" serve 2>"$work/log" &
pid=$!
for _ in $(seq 1 100); do
  if body=$(curl -sf --max-time 2 "http://127.0.0.1:$port/health"); then
    echo "$body" | grep -q '"ok":true' || fail "unexpected /health body: $body"
    kill -TERM "$pid"
    wait "$pid" || fail "arm64 node did not stop cleanly: $(cat "$work/log")"
    pid=
    echo "static builds ok"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || fail "arm64 node exited: $(cat "$work/log")"
  sleep 0.2
done
fail "arm64 node did not answer /health: $(cat "$work/log")"
