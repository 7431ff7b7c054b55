#!/usr/bin/env bash
# Builds the project, starts the example host on loopback with its default configuration,
# shows a few round trips with the reference client, and stops the host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build_dir=$(cd "${HALVO_BUILD_DIR:-build}" && pwd)

work=$(mktemp -d)
host_pid=
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid"
        wait "$host_pid" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cp examples/echo_host.ini "$work/"
port=$(sed -n 's/^port=//p' examples/echo_host.ini)
(cd "$work" && exec "$build_dir/examples/echo_host" echo_host.ini) &
host_pid=$!

client="$build_dir/tools/halvo-client/halvo-client"
for _ in $(seq 50); do
    "$client" --timeout 1 "127.0.0.1:$port" request time >/dev/null 2>&1 && break
    sleep 0.1
done

echo "== a request with typed parameters, answered by the echo host"
"$client" "127.0.0.1:$port" request ping i=i32:42 l=i64:-9000000000 s=str:hello tags=str[]:a,b
echo "== the server's time"
"$client" "127.0.0.1:$port" request time
echo "== the same request, shown as the JSON line on the wire"
"$client" --json "127.0.0.1:$port" request ping s=str:hello

kill -TERM "$host_pid"
wait "$host_pid" || true
host_pid=
echo "== the host's log file"
tail -n 5 "$work"/logs/halvo_server.*.log
