#!/usr/bin/env bash
# Runs the GUI end-to-end test (gui_test.mjs) with its WebDriver client installed from the lock file.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/selenium-webdriver ]]; then
  npm ci --no-audit --no-fund >&2
fi
exec node gui_test.mjs "$@"
