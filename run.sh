#!/usr/bin/env bash
# Builds everything (host tools, tests, the board image) and runs the
# default simulated boot.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

cmake --preset host >/dev/null
cmake --build --preset host
echo
build/bin/boardsim "$@"
