#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as .clang-format says; with --fix,
# rewrites them instead. Installs clang-format-14 when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format-14
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format-14 -i "${files[@]}"
else
    clang-format-14 --dry-run --Werror "${files[@]}"
    echo "format: ${#files[@]} files as .clang-format says"
fi
