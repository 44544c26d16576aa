#!/usr/bin/env bash
# Builds the page into page/build (the desktop build embeds it); "test" also runs its unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f page/package.json ]] || exit 0
cd page
[[ -d node_modules ]] || npm ci --no-audit --no-fund
npm run build
if [[ ${1:-build} == test ]]; then npx vitest run; fi
