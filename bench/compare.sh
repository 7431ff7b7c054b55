#!/usr/bin/env bash
# The library held against the reference server: e2e_fast_client (one thread, no Qt, faster than
# either server, so that the servers set the rates) runs sequential (rtt) and pipelined (pipe)
# echo requests with a 64 B and a 4 KiB payload against reference_server and against the
# library behind e2e_echo_host, the two taking turns on every case of every round (who goes first
# alternates between rounds). Prints each run, then per case the median rates over the rounds,
# the median of the in-round ratios library / reference with their range, and the CPU time the
# server process spent per request (all its threads, spinning included). Builds nothing.
#
#   bench/compare.sh BUILD_DIR     environment: ROUNDS (3), RTT_N (5000), PIPE_N (40000),
#                                  WINDOW (64), HOST_LOOP (wait: the host sleeps in
#                                  hvs_msgin_wait; poll: it spins on hvs_msgin_count),
#                                  ONE_HOP (0; 1: the host answers with hvs_msgout_send_get_next)
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
reference="$1/bench/reference/reference_server"
e2e="$1/bench/e2e"
for tool in "$reference" "$e2e/e2e_echo_host" "$e2e/e2e_fast_client"; do
    [[ -x "$tool" ]] || { echo "$tool is missing: build the bench targets first" >&2; exit 2; }
done
rounds=${ROUNDS:-3}
rtt_n=${RTT_N:-5000}
pipe_n=${PIPE_N:-40000}
window=${WINDOW:-64}
host_loop=${HOST_LOOP:-wait}
case "$host_loop" in
    wait) host_args=() ;;
    poll) host_args=(--poll-us 0) ;;
    *) echo "HOST_LOOP is wait or poll" >&2; exit 2 ;;
esac
[[ ${ONE_HOP:-0} == 1 ]] && host_args+=(--one-hop)
# Both servers are ended below; the limit only bounds a reference server this script could not end.
server_seconds=$(( rounds * 120 + 60 ))

work=$(mktemp -d)
reference_pid=""
host_pid=""
cleanup() {
    for pid in $reference_pid $host_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            stop_pid "$pid" || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

"$reference" --port 0 --seconds "$server_seconds" > "$work/reference.out" 2>&1 &
reference_pid=$!
wait_for_output "$work/reference.out" 'listening port=' "$reference_pid"
reference_port=$(field port "$(cat "$work/reference.out")")

host_port=$(free_port)
write_host_ini "$work/host.ini" "$host_port" "$work/logs"
"$e2e/e2e_echo_host" "$work/host.ini" "${host_args[@]}" > "$work/host.out" 2>&1 &
host_pid=$!
wait_for_output "$work/host.out" ready "$host_pid"

ticks_per_s=$(getconf CLK_TCK)

run_client() {  # SERVER PID PORT MODE PAYLOAD: one run; its line on stdout, its figures kept in rates
    local n=$rtt_n
    [[ $4 == pipe ]] && n=$pipe_n
    local line before cpu_us
    before=$(cpu_ticks "$2")
    line=$("$e2e/e2e_fast_client" --port "$3" --mode "$4" -n "$n" --window "$window" --payload "$5" --timeout 30) \
        || { echo "e2e_fast_client against the $1 failed ($4, $5 B, round $round)" >&2; exit 1; }
    cpu_us=$(awk -v t=$(( $(cpu_ticks "$2") - before )) -v hz="$ticks_per_s" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
    echo "round=$round server=$1 $line server_cpu_us_per_req=$cpu_us"
    echo "$4 $5 $round $1 $(field rate_per_s "$line") $cpu_us" >> "$work/rates"
}

cases=("rtt 64" "rtt 4096" "pipe 64" "pipe 4096")
for round in $(seq "$rounds"); do
    for c in "${cases[@]}"; do
        read -r mode payload <<< "$c"
        if (( round % 2 )); then order=(reference library); else order=(library reference); fi
        for server in "${order[@]}"; do
            if [[ $server == library ]]; then
                run_client library "$host_pid" "$host_port" "$mode" "$payload"
            else
                run_client reference "$reference_pid" "$reference_port" "$mode" "$payload"
            fi
        done
    done
done

rates() {  # MODE PAYLOAD SERVER: "round rate cpu" lines, in the order join wants
    awk -v m="$1" -v p="$2" -v s="$3" '$1 == m && $2 == p && $4 == s { print $3, $5, $6 }' "$work/rates" | sort -k1,1
}

echo
echo "client: e2e_fast_client; host loop: $host_loop$([[ ${ONE_HOP:-0} == 1 ]] && echo ', one hop per request'); $rounds rounds; rtt n=$rtt_n, pipe n=$pipe_n window=$window; medians over the rounds"
echo
printf '| %-11s | %12s | %12s | %-19s | %-26s |\n' case 'reference /s' 'library /s' 'library / reference' \
    'server CPU us/req ref, lib'
printf '|-------------|--------------|--------------|---------------------|----------------------------|\n'
for c in "${cases[@]}"; do
    read -r mode payload <<< "$c"
    ratios=$(join <(rates "$mode" "$payload" reference) <(rates "$mode" "$payload" library) \
        | awk '{ printf "%.3f\n", $4 / $2 }')
    label="$mode, $payload B"
    [[ $payload == 4096 ]] && label="$mode, 4 KiB"
    printf '| %-11s | %12.0f | %12.0f | %-19s | %-26s |\n' "$label" \
        "$(rates "$mode" "$payload" reference | cut -d' ' -f2 | median)" \
        "$(rates "$mode" "$payload" library | cut -d' ' -f2 | median)" \
        "$(printf '%.2f (%.2f-%.2f)' "$(median <<< "$ratios")" "$(sort -g <<< "$ratios" | head -n 1)" \
            "$(sort -g <<< "$ratios" | tail -n 1)")" \
        "$(printf '%.1f, %.1f' "$(rates "$mode" "$payload" reference | cut -d' ' -f3 | median)" \
            "$(rates "$mode" "$payload" library | cut -d' ' -f3 | median)")"
done
