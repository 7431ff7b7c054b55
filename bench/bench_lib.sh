# shellcheck shell=bash
# Shell helpers of the benchmark scripts; sourced by them after `set -euo pipefail`.

# require_e2e_tools SCRIPT ARGS...: sets bin to the e2e tools' folder of the build folder that is
# the only argument; ends the script with its usage, or when a tool is missing.
require_e2e_tools() {
    if [[ $# -ne 2 ]]; then
        echo "usage: $1 BUILD_DIR" >&2
        exit 2
    fi
    bin="$2/bench/e2e"
    for tool in e2e_echo_host e2e_client; do
        [[ -x "$bin/$tool" ]] || { echo "$bin/$tool is missing: build the e2e targets first" >&2; exit 2; }
    done
}

# use_work_dir: sets work to a new temporary folder, removed at exit together with the process
# in server_pid when that still runs.
use_work_dir() {
    work=$(mktemp -d)
    server_pid=""
    trap cleanup_work_dir EXIT
}

cleanup_work_dir() {
    if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
        stop_pid "$server_pid" || true
    fi
    rm -rf "$work"
}

# A loopback port that was free a moment ago.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# write_host_ini FILE PORT LOG_DIR: a host configuration serving a client on 127.0.0.1.
write_host_ini() {
    printf '[network]\nhost=127.0.0.1\nport=%s\n\n[log]\nlog_dir=%s\n' "$2" "$3" > "$1"
}

# wait_for_output FILE PATTERN PID: true once PATTERN shows in FILE; false, with FILE on stderr,
# when PID ends first or 10 s pass.
wait_for_output() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    echo "process $3 did not come up:" >&2
    cat "$1" >&2
    return 1
}

# stop_pid PID: ends a process started by this script and returns its exit status.
stop_pid() {
    kill -TERM "$1"
    wait "$1"
}

# field NAME LINE: VALUE of NAME=VALUE in a line of such pairs.
field() {
    sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<< " $2"
}

# cpu_ticks PID: user and system time of the whole process so far, in clock ticks.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# median: of the numbers on stdin, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
