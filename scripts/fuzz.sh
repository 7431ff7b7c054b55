#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ and runs each one for SECONDS (default 60).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      targets: fuzz_json fuzz_line fuzz_receive fuzz_handshake
#
# Each target fuzzes a writable corpus in build-fuzz/fuzz-runs/<target>/corpus, which starts from
# fuzz/corpus/<target> and fuzz/regression/<target> and keeps growing over later runs; the source
# folders are never written. A crash, leak or time-out leaves its input in
# build-fuzz/fuzz-runs/<target>/ (crash-*, leak-*, timeout-*), with the fuzzer's output in fuzz.log
# and the library's log files in work/logs, and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all_targets=(fuzz_json fuzz_line fuzz_receive fuzz_handshake)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
    case " ${all_targets[*]} " in
        *" $target "*) ;;
        *) echo "fuzz: unknown target $target (known: ${all_targets[*]})" >&2; exit 2 ;;
    esac
done
build_dir=build-fuzz
runs_dir=$build_dir/fuzz-runs

# Per-target limits: the network targets wait for the server, so one input may take seconds.
count_files() {
    find "$1" -type f | wc -l
}

options_for() {
    case "$1" in
        fuzz_json) echo "-timeout=10 -max_len=4096 -dict=fuzz/json.dict" ;;
        fuzz_line) echo "-timeout=10 -max_len=8192" ;;
        fuzz_receive | fuzz_handshake) echo "-timeout=30 -max_len=8192 -dict=fuzz/json.dict" ;;
    esac
}

run_target() {
    local target=$1 dir=$runs_dir/$1
    mkdir -p "$dir/corpus"
    rm -rf "$dir/work" "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*
    cp -r "fuzz/corpus/$target/." "$dir/corpus/"
    [ -d "fuzz/regression/$target" ] && cp -r "fuzz/regression/$target/." "$dir/corpus/"
    echo "== $target: ${seconds}s, corpus of $(count_files "$dir/corpus") inputs"
    local status=0
    # shellcheck disable=SC2046
    HALVO_FUZZ_WORKDIR=$PWD/$dir/work \
    ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0 \
        "$build_dir/fuzz/$target" $(options_for "$target") \
        -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || status=$?
    local speed units
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz.log" | tail -n 1)
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
        rm -rf "$dir/work"
        summary+=("$(printf '%-16s %-6s %10s exec/s %10s runs %7s inputs in corpus' \
            "$target" ok "${speed:-?}" "${units:-?}" "$(count_files "$dir/corpus")")")
    else
        failed=1
        summary+=("$(printf '%-16s %-6s exit %s, see %s' "$target" FAILED "$status" "$dir/fuzz.log")")
        grep -E '^==[0-9]+==ERROR|fuzz check failed|^SUMMARY|Test unit written' "$dir/fuzz.log" | head -n 8 || true
    fi
}

scripts/setup.sh clang libclang-rt-14-dev
cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_BUILD_FUZZERS=ON -DHALVO_SANITIZE=address,undefined \
    -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}" --target "${targets[@]}"

summary=()
failed=0
for target in "${targets[@]}"; do
    run_target "$target"
done
echo "== fuzzing summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
