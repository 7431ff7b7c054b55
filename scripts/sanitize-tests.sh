#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak checking included) and UndefinedBehaviorSanitizer
# into build-asan/ and runs the whole test suite under them, the fuzz targets' corpus replays
# included. Extra arguments go to ctest (for example -R '^unit\.line_codec\.').
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=build-asan
suppressions=$PWD/scripts/sanitizers
# Tests whose process is an uninstrumented interpreter that loads the library: the ASan runtime
# (and the C++ runtime, whose throw ASan intercepts) must be preloaded into it.
interpreter_tests='^python_binding$'

cmake -S . -B "$build_dir" -DHALVO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVO_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
asan_runtime=$("$compiler" -print-file-name=libasan.so)
cxx_runtime=$("$compiler" -print-file-name=libstdc++.so)

export LSAN_OPTIONS=suppressions=$suppressions/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan_options=detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
cd "$build_dir"
status=0
ASAN_OPTIONS=detect_leaks=1:$asan_options ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-8}" -E "$interpreter_tests" "$@" || status=$?
# The interpreter keeps its own objects until exit, so leak checking is off in its process.
ASAN_OPTIONS=detect_leaks=0:$asan_options LD_PRELOAD="$asan_runtime $cxx_runtime" \
    ctest --output-on-failure -R "$interpreter_tests" "$@" || status=$?
exit "$status"
