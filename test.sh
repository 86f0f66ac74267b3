#!/usr/bin/env bash
# Builds and runs every test: the plain host build (including the image
# checks and the QEMU runs), the sanitizer build, and bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

jobs=$(nproc)

echo "== host build =="
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$jobs"

echo "== bounded fuzz runs =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_dmi_area fuzz_boot fuzz_scenario fuzz_fv
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
