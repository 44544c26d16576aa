#!/usr/bin/env bash
# Opens the desktop program (built by `make run` first). Arguments pass through: --dev loads the
# page from the Vite dev server on http://127.0.0.1:5188/.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/release/desktop/quilban-tovik "$@"
