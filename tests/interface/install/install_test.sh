#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks that the client, its manual, its
# completion and the documents came along, then builds and runs a small host against it twice:
# through pkg-config and through find_package(halvo_server).
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libhalvo_server.so.3.0.0' | head -n 1)")
for link in libhalvo_server.so libhalvo_server.so.3; do
    [ -L "$libdir/$link" ] || { echo "install_test: $link is not a link in $libdir" >&2; exit 1; }
done
[ -f "$prefix/include/halvo_server.h" ] || { echo "install_test: the header is not installed" >&2; exit 1; }
installed=(bin/halvo-client share/bash-completion/completions/halvo-client share/doc/halvo_server/LICENSE
    share/doc/halvo_server/CHANGELOG.md)
if grep -q '^HALVO_BUILD_MANPAGES:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    installed+=(share/man/man1/halvo-client.1.gz share/man/man3/halvo_server.3.gz share/man/man3/hvs_init.3.gz
        share/man/man5/halvo_server.conf.5.gz)
fi
for file in "${installed[@]}"; do
    [ -e "$prefix/$file" ] || { echo "install_test: $file is not installed" >&2; exit 1; }
done

# Our .pc alone is visible: a consumer must need nothing of Qt.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ -z "$(pkg-config --print-requires --print-requires-private halvo_server)" ] \
    || { echo "install_test: halvo_server.pc requires other packages" >&2; exit 1; }
[[ $(pkg-config --cflags --libs halvo_server) != *[Qq]t* ]] \
    || { echo "install_test: halvo_server.pc gives Qt's flags to consumers" >&2; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/consumer/consumer.c" -o "$work/by-pkg-config" \
    $(pkg-config --cflags --libs halvo_server) -Wl,-rpath,"$libdir"
"$work/by-pkg-config"

cmake -S "$source_dir/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer"
echo "install_test: both consumers built and ran"
