#!/usr/bin/env bash
# Builds the library, the example host and the reference client, starts the host on loopback,
# shows a few round trips with the client, and stops the host.
#
#   scripts/demo.sh [--no-build] [PORT]
#
# PORT is the port the host listens on; without it (or with 0) the system chooses a free one.
# --no-build uses the binaries already built in build/ (or $HALVO_BUILD_DIR).
# When the host cannot start or the demo fails, the host's folder (its INI, its output and its
# log) is kept and named.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/demo.sh [--no-build] [PORT]"
    exit "$1"
}
build=yes
port=0
while [ $# -gt 0 ]; do
    case $1 in
        --no-build) build=no ;;
        -h | --help) usage 0 ;;
        *)
            if ! [[ $1 =~ ^[0-9]{1,5}$ ]] || [ "$1" -gt 65535 ]; then
                usage 2 >&2
            fi
            port=$1
            ;;
    esac
    shift
done

if [ "$build" = yes ]; then
    scripts/build.sh --target echo_host --target halvo-client
fi
build_dir=$(realpath -m "${HALVO_BUILD_DIR:-build}")
host="$build_dir/examples/echo_host"
client="$build_dir/tools/halvo-client/halvo-client"
for exe in "$host" "$client"; do
    [ -x "$exe" ] || { echo "demo: $exe is not built (run the demo without --no-build)" >&2; exit 1; }
done

work=$(mktemp -d)
host_pid=
finished=no
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid"
        wait "$host_pid" || true
    fi
    if [ "$finished" = yes ]; then
        rm -rf "$work"
        return
    fi
    echo "demo: failed; the host's stderr:" >&2
    sed 's/^/    /' "$work/host.err" >&2
    echo "demo: the last ERROR lines of its log:" >&2
    { grep -h ' ERROR ' "$work"/logs/halvo_server.*.log || true; } 2>/dev/null | tail -n 5 | sed 's/^/    /' >&2
    echo "demo: the host's INI, output and log are kept in $work" >&2
}
trap cleanup EXIT

sed "s/^port=.*/port=$port/" examples/echo_host.ini >"$work/echo_host.ini"
(cd "$work" && exec "$host" echo_host.ini >host.out 2>host.err) &
host_pid=$!

# The host prints its port once it listens, or exits at once when it cannot; 300 steps of 0.1 s
# only bound a host that does neither.
for _ in $(seq 300); do
    grep -qs '^echo_host: serving' "$work/host.out" && break
    if ! kill -0 "$host_pid" 2>/dev/null; then
        status=0
        wait "$host_pid" || status=$?
        host_pid=
        echo "demo: the example host stopped (exit status $status) before it served" >&2
        exit 1
    fi
    sleep 0.1
done
port=$(sed -n 's/^echo_host: serving on port \([0-9]*\),.*/\1/p' "$work/host.out")
if [ -z "$port" ]; then
    echo "demo: the example host did not start serving within 30 s" >&2
    exit 1
fi
address="127.0.0.1:$port"

echo "== the example host serves on $address"
echo "== a request with typed parameters, answered by the echo host"
"$client" "$address" request ping i=i32:42 l=i64:-9000000000 s=str:hello tags=str[]:a,b
echo "== the server's time"
"$client" "$address" request time
echo "== the same request, shown as the JSON line on the wire"
"$client" --json "$address" request ping s=str:hello

kill -TERM "$host_pid"
wait "$host_pid"
host_pid=
echo "== the host's output"
cat "$work/host.out" "$work/host.err"
echo "== the host's log file"
tail -n 5 "$work"/logs/halvo_server.*.log
finished=yes
