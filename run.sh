#!/usr/bin/env bash
# Builds everything (host tools, tests, the board image) and runs the
# default simulated boot. Arguments go to boardsim (e.g. --trace -); with
# none, the board image's size and sections follow the boot's summary.
# What the build prints goes to stderr, so stdout holds boardsim's output
# alone (./run.sh --trace - > boot.trace).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" >&2

cmake --preset host >/dev/null
cmake --build --preset host >&2
echo >&2
build/bin/boardsim "$@"
if [ $# -eq 0 ]; then
  echo
  echo "Board image build/efi/BoardDxe.efi:"
  build/bin/pe-report build/efi/BoardDxe.efi build/efi/BoardDxe.map
  echo
  echo "Firmware file build/efi/BoardDxe.ffs:"
  build/bin/fvtool list build/efi/BoardDxe.ffs
fi
