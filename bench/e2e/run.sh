#!/usr/bin/env bash
# End-to-end benchmark: for each host loop (one sleeping in hvs_msgin_wait, one polling
# hvs_msgin_count), starts e2e_echo_host on a free loopback port in a temporary directory, runs
# e2e_client for rtt and pipe with a 64 B and a 4 KiB payload, stops the host; prints a table,
# then the cost of one hvs_msgin_count call. Builds nothing.
#
#   bench/e2e/run.sh BUILD_DIR        environment: RTT_N (20000), PIPE_N (100000), WINDOW (64),
#                                     POLL_US (0: the polling host spins), CALLS (200000),
#                                     ONE_HOP (1: the hosts answer with hvs_msgout_send_get_next)
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"

require_e2e_tools "$0" "$@"
rtt_n=${RTT_N:-20000}
pipe_n=${PIPE_N:-100000}
window=${WINDOW:-64}
poll_us=${POLL_US:-0}
calls=${CALLS:-200000}

use_work_dir

start_host() {  # [ARGS...]: the host's loop options
    local one_hop=()
    [[ ${ONE_HOP:-0} == 1 ]] && one_hop=(--one-hop)
    "$bin/e2e_echo_host" "$work/host.ini" "$@" "${one_hop[@]}" > "$work/host.out" 2>&1 &
    server_pid=$!
    wait_for_output "$work/host.out" ready "$server_pid" || exit 1
}

stop_host() {
    stop_pid "$server_pid"
    server_pid=""
}

port=$(free_port)
write_host_ini "$work/host.ini" "$port" "$work/logs"

results=()
for loop in wait poll; do
    if [[ $loop == wait ]]; then start_host; else start_host --poll-us "$poll_us"; fi
    for payload in 64 4096; do
        for mode in rtt pipe; do
            n=$rtt_n
            [[ $mode == pipe ]] && n=$pipe_n
            line=$("$bin/e2e_client" --port "$port" --mode "$mode" -n "$n" --window "$window" --payload "$payload")
            echo "host=$loop $line"
            results+=("host=$loop $line")
        done
    done
    stop_host
done

calls_line=$("$bin/e2e_echo_host" "$work/host.ini" --calls "$calls" 2> "$work/calls.err") \
    || { cat "$work/calls.err" >&2; exit 1; }
echo "$calls_line"

echo
printf '| %-4s | %-4s | %-7s | %8s | %10s | %9s | %9s |\n' host mode payload n rate_per_s p50_us p99_us
printf '|------|------|---------|----------|------------|-----------|-----------|\n'
for line in "${results[@]}"; do
    printf '| %-4s | %-4s | %-7s | %8s | %10s | %9s | %9s |\n' "$(field host "$line")" "$(field mode "$line")" "$(field payload "$line")" \
        "$(field n "$line")" "$(field rate_per_s "$line")" "$(field p50_us "$line")" "$(field p99_us "$line")"
done
echo
echo "hvs_msgin_count: $(field ns_per_call "$calls_line") ns per call"
