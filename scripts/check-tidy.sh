#!/usr/bin/env bash
# clang-tidy-14 with the tree's .clang-tidy over every product source file, in parallel; any
# finding fails. Uses the compile commands of build/ ($HALVO_BUILD_DIR), built first so that
# Qt's generated files exist. With --fix, applies the checks' fixes instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-tidy-14
build_dir=${HALVO_BUILD_DIR:-build}
[ -f "$build_dir/compile_commands.json" ] || scripts/build.sh
fix=()
[ "${1:-}" = "--fix" ] && fix=(--fix)
mapfile -t files < <(git ls-files 'server/*.cpp' 'common/*.cpp' 'messages/*.cpp' 'client/*.cpp' 'tools/*.cpp' \
    'examples/*.cpp')
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Fixes in a shared header would be applied once per file that includes it: one file at a time.
[ ${#fix[@]} -eq 0 ] || jobs=1
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 4 clang-tidy-14 -p "$build_dir" --quiet "${fix[@]}"
echo "clang-tidy: ${#files[@]} files clean"
