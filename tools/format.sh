#!/usr/bin/env bash
# Formats the project's C++ with the root .clang-format; --check only reports files that differ.
# Usage: tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp')
if [[ ${1:-} == --check ]]; then
    if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/format-check.$$; then
        grep -oE '^[^:]+\.(cpp|h|hpp)' /tmp/format-check.$$ | sort -u | sed 's/^/format: differs: /'
        rm -f /tmp/format-check.$$
        echo "format: run tools/format.sh to apply the style"
        exit 1
    fi
    rm -f /tmp/format-check.$$
else
    clang-format -i "${files[@]}"
fi
