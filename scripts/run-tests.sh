#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build_dir=${HALVO_BUILD_DIR:-build}
cd "$build_dir"
ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(( $(nproc) > 4 ? $(nproc) : 4 ))}" --timeout 300
