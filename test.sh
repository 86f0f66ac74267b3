#!/usr/bin/env bash
# Checks the house rules (format, clang-tidy), then builds and runs every
# test: the plain host build (including the image checks and the QEMU runs),
# the sanitizer build, and bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

jobs=$(nproc)

# House rules first, before anything is built: formatting of the host tree
# and the driver, clang-tidy over the host build's and the driver's compile
# commands, and the files the driver's sources read (configuring the host
# preset writes the compile commands; nothing is compiled for this).
cmake --preset host >/dev/null
scripts/house-rules.sh

echo "== host build =="
cmake --build --preset host
ctest --preset host -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$jobs"

echo "== bounded fuzz runs =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target boarddxe_fuzzers
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

echo "== the fuzzers as a continuous-fuzzing service builds them =="
tests/fuzz/oss-fuzz/check.sh "${OSS_FUZZ_SECONDS:-5}"
