#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any packages named as arguments;
# does nothing when all are present.
#
#   scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(g++ cmake make pkg-config qtbase5-dev picojson-dev libssl-dev openssl libgtest-dev libbenchmark-dev python3 python3-venv python3-pip python3-setuptools mypy \
    help2man man-db lintian tshark dpkg-dev fakeroot bash-completion "$@")

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root (or install these packages yourself): ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
