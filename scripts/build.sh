#!/usr/bin/env bash
# Configures and builds the project into build/ (or $HALVO_BUILD_DIR); extra arguments go to cmake.
# HALVO_WERROR=ON makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/setup.sh"
build_dir=${HALVO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DHALVO_WERROR="${HALVO_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
