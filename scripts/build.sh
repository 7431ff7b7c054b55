#!/usr/bin/env bash
# Configures and builds the project into build/ (or $HALVO_BUILD_DIR): every target, or only the
# ones named with --target (and what they need); other arguments go to cmake's configure step.
# HALVO_WERROR=ON makes every compiler warning an error.
#
#   scripts/build.sh [--target NAME]... [CMAKE_ARGUMENT...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${HALVO_BUILD_DIR:-build}
configure_args=()
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --target) targets+=(--target "${2:?build: --target needs a name}"); shift 2 ;;
        *) configure_args+=("$1"); shift ;;
    esac
done
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DHALVO_WERROR="${HALVO_WERROR:-OFF}" \
    "${configure_args[@]}" >/dev/null
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
