#!/usr/bin/env bash
# Builds the Debian packages as the README says (scripts/package.sh), checks them with lintian,
# unpacks them into a scratch root and uses them from there alone: the example host built
# through pkg-config serves the packaged client, a CMake consumer builds and runs, the Python
# package imports and loads the library, the manual pages and the completion are where man and
# bash-completion look.
#
#   deb_test.sh   (exit 77, skipped, without Debian's packaging tools)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-deb dpkg-buildflags lintian help2man man; do
    command -v "$tool" >/dev/null || { echo "deb_test: $tool is missing, skipped"; exit 77; }
done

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
fail() {
    echo "deb_test: $*" >&2
    exit 1
}

if ! HALVO_PACKAGE_DIR=$work/build "$source_dir/scripts/package.sh" >"$work/package.log" 2>&1; then
    cat "$work/package.log" >&2
    fail "scripts/package.sh failed"
fi
debs=$work/build/packages
for package in libhalvo-server3 libhalvo-server-dev halvo-client python3-halvo-server; do
    compgen -G "$debs/${package}_*.deb" >/dev/null || fail "no $package package among: $(ls "$debs")"
done
lintian_status=0
lintian --fail-on error "$debs"/*.deb >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"
# Every dependency must be one this machine's package lists can satisfy.
apt-get install --simulate --no-install-recommends "$debs"/*.deb >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "the packages' dependencies cannot be met"; }

for entry in libhalvo-server3:same libhalvo-server-dev:same halvo-client:foreign python3-halvo-server:no; do
    field=$(dpkg-deb -f "$debs/${entry%%:*}"_*.deb Multi-Arch)
    [ "$field" = "${entry#*:}" ] || fail "${entry%%:*} has Multi-Arch '$field', not '${entry#*:}'"
done
[[ $(dpkg-deb -f "$debs"/libhalvo-server-dev_*.deb Depends) != *qt* ]] \
    || fail "libhalvo-server-dev depends on Qt, which neither its header nor its .pc needs"

root=$work/root
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
pc=$(find "$root/usr/lib" -name halvo_server.pc)
libdir=$(dirname "$(dirname "$pc")")
if [ ! -L "$libdir/libhalvo_server.so.3" ] || [ ! -L "$libdir/libhalvo_server.so" ]; then
    fail "the soname link or the .so link is missing in ${libdir#"$root"}"
fi
# The symbols file names exactly the functions the packaged library exports, each with its
# version node (the nodes themselves are listed too, as dpkg-gensymbols would).
exported=$(readelf --dyn-syms --wide "$libdir/libhalvo_server.so.3" \
    | awk '$4 == "FUNC" && $7 != "UND" { sub("@@", "@", $8); print $8 }' | sort)
listed=$(dpkg-deb --ctrl-tarfile "$debs"/libhalvo-server3_*.deb | tar -xO ./symbols \
    | awk 'NR > 1 && $1 !~ /^HALVO_SERVER_/ { print $1 }' | sort)
[ "$exported" = "$listed" ] || fail "the symbols file and the library differ: $(diff <(echo "$listed") <(echo "$exported"))"

# The example host, built through pkg-config against the root, serves the packaged client.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/examples/echo_host.c" -o "$work/echo_host" \
    $(pkg-config --cflags --libs halvo_server)
mkdir "$work/host"
printf '[network]\nhost=127.0.0.1\nport=0\n[log]\nlog_dir=logs\n' >"$work/host/host.ini"
(cd "$work/host" && LD_LIBRARY_PATH=$libdir exec "$work/echo_host" host.ini >host.out 2>&1) &
host_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^echo_host: serving on port \([0-9]*\),.*/\1/p' "$work/host/host.out")
    [ -n "$port" ] || ! kill -0 "$host_pid" 2>/dev/null && break
    sleep 0.1
done
[ -n "$port" ] || fail "the host did not start: $(cat "$work/host/host.out")"
grep -q "library 3\." "$work/host/host.out" || fail "the host did not load the packaged library"
answer=$("$root/usr/bin/halvo-client" --timeout 5 "127.0.0.1:$port" request ping word=str:packaged)
[[ $answer == *packaged* ]] || fail "the packaged client got no echo: $answer"
kill -TERM "$host_pid"
wait "$host_pid" || fail "the host did not stop cleanly"
host_pid=

cmake -S "$source_dir/tests/interface/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

# Debian's interpreter, which reads the package's folder; the library comes from the loader.
PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$libdir PKG_CONFIG_PATH='' /usr/bin/python3 -c '
import importlib.metadata, sys
import halvo_server
assert halvo_server.__version__ == importlib.metadata.version("halvo_server"), "dist-info disagrees"
assert halvo_server.library_version().startswith("3."), halvo_server.library_version()
' || fail "the Python package does not work from the root"

for page in "1 halvo-client" "3 halvo_server" "3 hvs_init" "5 halvo_server.conf"; do
    # shellcheck disable=SC2086
    file=$(man -M "$root/usr/share/man" -w $page) || fail "man does not find $page"
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done
completion=$(XDG_DATA_DIRS=$root/usr/share bash -c \
    '. /usr/share/bash-completion/bash_completion && __load_completion halvo-client && complete -p halvo-client')
[[ $completion == *_halvo_client* ]] || fail "bash-completion does not load the packaged completion"
echo "deb_test: $(cd "$debs" && printf '%s ' *)built, lintian-clean, and work from a scratch root"
