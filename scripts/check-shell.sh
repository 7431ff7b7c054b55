#!/usr/bin/env bash
# Runs shellcheck over every shell script of the tree (sourced files followed), at its default severity.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh shellcheck
mapfile -t files < <(git ls-files '*.sh' .ci/run scripts/commit-msg tools/halvo-client/halvo-client.bash)
shellcheck --external-sources --source-path=SCRIPTDIR "${files[@]}"
echo "shellcheck: ${#files[@]} scripts clean"
