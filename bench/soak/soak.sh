#!/usr/bin/env bash
# Soak: SOAK_REQUESTS requests (default 1,000,000; 100000 for the short run) through one
# connection to the example echo host, pipelined with a window of SOAK_WINDOW (default 64).
# Every answer is checked (none lost, duplicated or out of order, parameters echoed), and the
# host's resident memory after 100,000 requests (a tenth of a shorter run) must still hold at
# the end, within 5%.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${HALVO_BUILD_DIR:-build}
requests=${SOAK_REQUESTS:-1000000}
window=${SOAK_WINDOW:-64}
sample_at=$(( requests / 10 < 100000 ? requests / 10 : 100000 ))

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" -j"$(nproc)" --target echo_host soak_client >/dev/null
build_dir=$(cd "$build_dir" && pwd)

work=$(mktemp -d)
host_pid=
# Called by the EXIT trap.
# shellcheck disable=SC2317
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid"
        wait "$host_pid" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/soak.ini" <<INI
[network]
host=127.0.0.1
port=$port

[log]
log_dir=$work/logs
INI

"$build_dir/examples/echo_host" "$work/soak.ini" > "$work/host.out" 2>&1 &
host_pid=$!

echo "soak: $requests requests, window $window, echo host pid $host_pid on 127.0.0.1:$port"
status=0
"$build_dir/bench/soak/soak_client" "$port" "$requests" "$window" "$host_pid" "$sample_at" || status=$?
echo "host log    $(du -sh "$work/logs" | cut -f1) in $(find "$work/logs" -type f | wc -l) files"
exit "$status"
