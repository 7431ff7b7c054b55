#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan/ and runs the tests that exercise the
# library's threads: the bridge and lifecycle tests (tests/interface/api), the logger and the event
# dispatcher (tests/unit/logger, tests/unit/event_dispatcher), the engine on a thread of its own
# (tests/engine), the engine with real clients (tests/interface/messaging,
# tests/interface/connection) and the corpus replays of the network fuzz targets (fuzz). Arguments
# name other folders of the build tree instead (e.g. tests/interface/faults).
#
# QtCore is not instrumented, so the run preloads scripts/sanitizers/tsan-qt-sync.cpp, which reports
# Qt's mutexes, wait conditions, queued calls and thread joins to ThreadSanitizer;
# scripts/sanitizers/tsan.supp names the few races inside Qt itself that remain.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=build-tsan
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(tests/interface/api tests/unit/logger tests/unit/event_dispatcher tests/engine
    tests/interface/messaging tests/interface/connection fuzz)

cmake -S . -B "$build_dir" -DHALVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVO_BUILD_FUZZERS=ON -DHALVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
shim=$PWD/$build_dir/libtsan-qt-sync.so
# shellcheck disable=SC2046
"$compiler" -std=c++17 -O2 -fPIC -shared -Wall -Wextra -DQT_NO_VERSION_TAGGING $(pkg-config --cflags Qt5Core) \
    scripts/sanitizers/tsan-qt-sync.cpp -o "$shim" $(pkg-config --libs Qt5Core) -ldl

export LD_PRELOAD=$shim
export TSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/tsan.supp second_deadlock_stack=1 history_size=4"
status=0
ran=0
for folder in "${folders[@]}"; do
    if [ ! -f "$build_dir/$folder/CTestTestfile.cmake" ]; then
        echo "tsan: no tests in $folder (yet)"
        continue
    fi
    echo "== $folder"
    ran=1
    (cd "$build_dir/$folder" && ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-4}" --timeout 600) || status=$?
done
[ "$ran" -eq 1 ] || { echo "tsan: none of ${folders[*]} has tests" >&2; exit 1; }
exit "$status"
