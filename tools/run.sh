#!/usr/bin/env bash
# Runs a local node: plain HTTP on :7443 with ./data (its embedded defaults).
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/release/node/cmd/quilban-group-node/quilban-group-node serve
