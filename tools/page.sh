#!/usr/bin/env bash
# Builds the page into page/build (the desktop build embeds it); "test" also type-checks the page
# and its tests (svelte-check: an error or a warning fails the run) and runs its unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f page/package.json ]] || exit 0
cd page
[[ -d node_modules ]] || npm ci --no-audit --no-fund
npm run build
if [[ ${1:-build} == test ]]; then
  npm run check
  npx vitest run
fi
