#!/usr/bin/env bash
# Builds the Debian packages libhalvo-server3, libhalvo-server-dev, halvo-client and
# python3-halvo-server into build-deb/packages/ ($HALVO_PACKAGE_DIR chooses another tree than
# build-deb/). The tree is configured for /usr without the tests and the benchmarks, with
# Debian's build flags; extra arguments go to cmake. Check the result with
# `lintian build-deb/packages/*.deb`; install it with `apt install ./build-deb/packages/*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${HALVO_PACKAGE_DIR:-build-deb}

# Read by cmake when it first configures the tree, as Debian's own packages are built.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -rf "$build_dir/packages"
(cd "$build_dir" && cpack -G DEB >/dev/null)

# CPack writes no Multi-Arch field: the library and its development files can be installed for
# several architectures at once (their shared files are the same on each), and the client serves
# every architecture as it is. The Python package has none: it loads the library of its own
# interpreter's architecture.
set_multi_arch() {
    local deb=$1 value=$2 tree
    tree=$(mktemp -d)
    dpkg-deb -R "$deb" "$tree"
    sed -i "/^Architecture:/a Multi-Arch: $value" "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tree" "$deb" >/dev/null
    rm -rf "$tree"
}
for deb in "$build_dir"/packages/*.deb; do
    case $(dpkg-deb -f "$deb" Package) in
        libhalvo-server3 | libhalvo-server-dev) set_multi_arch "$deb" same ;;
        halvo-client) set_multi_arch "$deb" foreign ;;
    esac
done
ls "$build_dir"/packages/*.deb
