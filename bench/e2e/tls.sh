#!/usr/bin/env bash
# The cost of TLS: e2e_fast_client runs sequential (rtt) and pipelined (pipe) echo requests with a
# 64 B and a 4 KiB payload against two e2e_echo_host processes, one in plaintext and one serving
# TLS with a client CA (the client presenting its certificate), the two taking turns on every case
# of every round (who goes first alternates between rounds). Then, per round, HANDSHAKES
# connections to each, timed through the TLS handshake and through the protocol's handshake.
# Prints each run, then per case the median rates over the rounds, the median of the in-round
# ratios TLS / plaintext with their range, and the CPU time each host spent per request; then the
# medians over the rounds of the handshake times. Certificates are made at the start with
# tests/support/tls/make-certs.sh. Builds nothing.
#
#   bench/e2e/tls.sh BUILD_DIR     environment: ROUNDS (3), RTT_N (5000), PIPE_N (40000),
#                                  WINDOW (64), HANDSHAKES (100)
set -euo pipefail
here=$(dirname "$0")
source "$here/../bench_lib.sh"

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
e2e="$1/bench/e2e"
for tool in "$e2e/e2e_echo_host" "$e2e/e2e_fast_client"; do
    [[ -x "$tool" ]] || { echo "$tool is missing: build the bench targets first" >&2; exit 2; }
done
rounds=${ROUNDS:-3}
rtt_n=${RTT_N:-5000}
pipe_n=${PIPE_N:-40000}
window=${WINDOW:-64}
handshakes=${HANDSHAKES:-100}

work=$(mktemp -d)
plain_pid=""
tls_pid=""
cleanup() {
    for pid in $plain_pid $tls_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            stop_pid "$pid" || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

certs="$work/certs"
"$here/../../tests/support/tls/make-certs.sh" "$certs"
tls_args=(--tls-ca "$certs/ca.pem" --tls-cert "$certs/client.pem" --tls-key "$certs/client.key")

start_host() {  # NAME PORT [TLS]: a host on PORT, its pid in host_pid
    write_host_ini "$work/$1.ini" "$2" "$work/logs-$1"
    if [[ $# -eq 3 ]]; then
        printf '\n[tls]\ncertificate=%s\nprivate_key=%s\nclient_ca=%s\n' \
            "$certs/server.pem" "$certs/server.key" "$certs/ca.pem" >> "$work/$1.ini"
    fi
    "$e2e/e2e_echo_host" "$work/$1.ini" > "$work/$1.out" 2>&1 &
    host_pid=$!
}

plain_port=$(free_port)
start_host plain "$plain_port"
plain_pid=$host_pid
wait_for_output "$work/plain.out" ready "$plain_pid"
tls_port=$(free_port)
start_host tls "$tls_port" tls
tls_pid=$host_pid
wait_for_output "$work/tls.out" ready "$tls_pid"

ticks_per_s=$(getconf CLK_TCK)

client() {  # SERVER ARGS...: e2e_fast_client against that host, with the TLS options for tls
    local port=$plain_port extra=()
    if [[ $1 == tls ]]; then
        port=$tls_port
        extra=("${tls_args[@]}")
    fi
    "$e2e/e2e_fast_client" --port "$port" "${extra[@]}" "${@:2}"
}

run_client() {  # SERVER PID MODE PAYLOAD: one run; its line on stdout, its figures kept in rates
    local n=$rtt_n
    [[ $3 == pipe ]] && n=$pipe_n
    local line before cpu_us
    before=$(cpu_ticks "$2")
    line=$(client "$1" --mode "$3" -n "$n" --window "$window" --payload "$4" --timeout 30) \
        || { echo "e2e_fast_client against the $1 host failed ($3, $4 B, round $round)" >&2; exit 1; }
    cpu_us=$(awk -v t=$(( $(cpu_ticks "$2") - before )) -v hz="$ticks_per_s" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
    echo "round=$round server=$1 $line server_cpu_us_per_req=$cpu_us"
    echo "$3 $4 $round $1 $(field rate_per_s "$line") $cpu_us" >> "$work/rates"
}

time_handshakes() {  # SERVER: HANDSHAKES connections; their line on stdout, their figures kept
    local line
    line=$(client "$1" --handshakes "$handshakes" --timeout 30) \
        || { echo "handshakes with the $1 host failed (round $round)" >&2; exit 1; }
    echo "round=$round server=$1 $line"
    [[ $1 == tls ]] && agreed=$(grep -o 'tls_version=.*' <<< "$line")
    echo "$1 $(field tls_p50_us "$line") $(field tls_p90_us "$line") $(field connect_p50_us "$line")" \
        "$(field connect_p90_us "$line")" >> "$work/handshakes"
}

agreed=""
cases=("rtt 64" "rtt 4096" "pipe 64" "pipe 4096")
for round in $(seq "$rounds"); do
    if (( round % 2 )); then order=(plain tls); else order=(tls plain); fi
    for c in "${cases[@]}"; do
        read -r mode payload <<< "$c"
        for server in "${order[@]}"; do
            if [[ $server == tls ]]; then
                run_client tls "$tls_pid" "$mode" "$payload"
            else
                run_client plain "$plain_pid" "$mode" "$payload"
            fi
        done
    done
    for server in "${order[@]}"; do
        time_handshakes "$server"
    done
done

rates() {  # MODE PAYLOAD SERVER: "round rate cpu" lines, in the order join wants
    awk -v m="$1" -v p="$2" -v s="$3" '$1 == m && $2 == p && $4 == s { print $3, $5, $6 }' "$work/rates" | sort -k1,1
}

handshake_median() {  # SERVER COLUMN: the median over the rounds of that column of handshakes
    awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$work/handshakes" | median
}

echo
echo "client: e2e_fast_client, TLS with a client certificate (EC P-256); $rounds rounds; rtt n=$rtt_n, pipe n=$pipe_n window=$window; medians over the rounds"
echo
printf '| %-11s | %12s | %10s | %-19s | %-28s |\n' case 'plaintext /s' 'TLS /s' 'TLS / plaintext' \
    'server CPU us/req plain, TLS'
printf '|-------------|--------------|------------|---------------------|------------------------------|\n'
for c in "${cases[@]}"; do
    read -r mode payload <<< "$c"
    ratios=$(join <(rates "$mode" "$payload" plain) <(rates "$mode" "$payload" tls) \
        | awk '{ printf "%.3f\n", $4 / $2 }')
    label="$mode, $payload B"
    [[ $payload == 4096 ]] && label="$mode, 4 KiB"
    printf '| %-11s | %12.0f | %10.0f | %-19s | %-28s |\n' "$label" \
        "$(rates "$mode" "$payload" plain | cut -d' ' -f2 | median)" \
        "$(rates "$mode" "$payload" tls | cut -d' ' -f2 | median)" \
        "$(printf '%.2f (%.2f-%.2f)' "$(median <<< "$ratios")" "$(sort -g <<< "$ratios" | head -n 1)" \
            "$(sort -g <<< "$ratios" | tail -n 1)")" \
        "$(printf '%.1f, %.1f' "$(rates "$mode" "$payload" plain | cut -d' ' -f3 | median)" \
            "$(rates "$mode" "$payload" tls | cut -d' ' -f3 | median)")"
done
echo
echo "$handshakes connections a round, one after another; medians over the rounds of each round's p50 (p90); $agreed"
echo
printf '| %-9s | %-24s | %-34s |\n' host 'TLS handshake us' 'connect to version agreed us'
printf '|-----------|--------------------------|------------------------------------|\n'
for server in plain tls; do
    printf '| %-9s | %-24s | %-34s |\n' "$server" \
        "$(printf '%.0f (%.0f)' "$(handshake_median "$server" 2)" "$(handshake_median "$server" 3)")" \
        "$(printf '%.0f (%.0f)' "$(handshake_median "$server" 4)" "$(handshake_median "$server" 5)")"
done
