#!/usr/bin/env bash
# Large messages: one BIN parameter of PAYLOAD bytes echoed round trip after round trip, through
# e2e_echo_host and the library, then (when FLOOR_SERVER names a server that echoes every
# parameter and prints "listening port=P" for "--port 0") through that server with the same
# client. Prints MB/s of payload each way, the server's CPU per request (all its threads) and its
# resident memory before the load and at its peak.
#
#   bench/e2e/large.sh BUILD_DIR      environment: PAYLOAD (1048576), N (200), ROUNDS (3),
#                                     FLOOR_SERVER (path of the floor server; none by default),
#                                     CLIENT (e2e_client of another build, to compare servers alone)
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"

require_e2e_tools "$0" "$@"
payload=${PAYLOAD:-1048576}
n=${N:-200}
rounds=${ROUNDS:-3}
floor=${FLOOR_SERVER:-}

use_work_dir

peak_rss_kib() {  # PID
    sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"
}

# measure PORT PID: the client's line, then the server's CPU per request and its memory.
measure() {
    local idle before line after
    idle=$(peak_rss_kib "$2")
    before=$(cpu_ticks "$2")
    line=$(run_client "$1")
    after=$(cpu_ticks "$2")
    echo "$line server_cpu_us_per_req=$(( (after - before) * 1000000 / $(getconf CLK_TCK) / n ))" \
        "idle_rss_kib=$idle peak_rss_kib=$(peak_rss_kib "$2")"
}

run_client() {  # PORT
    "${CLIENT:-$bin/e2e_client}" --port "$1" --mode rtt -n "$n" --payload "$payload" --kind bin --timeout 120
}

library_round() {
    local port line
    port=$(free_port)
    write_host_ini "$work/host.ini" "$port" "$work/logs"
    "$bin/e2e_echo_host" "$work/host.ini" > "$work/host.out" 2>&1 &
    server_pid=$!
    wait_for_output "$work/host.out" ready "$server_pid" || exit 1
    line=$(measure "$port" "$server_pid")
    stop_pid "$server_pid"
    server_pid=""
    echo "server=library $line"
}

floor_round() {
    local port line
    "$floor" --port 0 --seconds 600 > "$work/floor.out" 2>&1 &
    server_pid=$!
    wait_for_output "$work/floor.out" "listening port=" "$server_pid" || exit 1
    port=$(field port "$(grep 'listening port=' "$work/floor.out")")
    line=$(measure "$port" "$server_pid")
    stop_pid "$server_pid" || true
    server_pid=""
    echo "server=floor $line"
}

results=()
for round in $(seq "$rounds"); do
    line=$(library_round)
    echo "round=$round $line"
    results+=("round=$round $line")
    if [[ -n "$floor" ]]; then
        line=$(floor_round)
        echo "round=$round $line"
        results+=("round=$round $line")
    fi
done

echo
printf '| %-5s | %-7s | %8s | %9s | %14s | %12s | %12s |\n' round server mb_per_s p50_us cpu_us_per_req idle_rss_kib peak_rss_kib
printf '|-------|---------|----------|-----------|----------------|--------------|--------------|\n'
for line in "${results[@]}"; do
    printf '| %-5s | %-7s | %8s | %9s | %14s | %12s | %12s |\n' "$(field round "$line")" "$(field server "$line")" \
        "$(field mb_per_s "$line")" "$(field p50_us "$line")" "$(field server_cpu_us_per_req "$line")" \
        "$(field idle_rss_kib "$line")" "$(field peak_rss_kib "$line")"
done
