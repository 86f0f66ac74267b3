#!/bin/sh
# Instructions one simulated default boot takes, counted by callgrind: a
# figure that, unlike a time, is the same on every run.
#
#   scripts/callgrind-boot.sh [BUILD_DIR]    (default: build)
#
# Runs `boardsim_bench --boot-once` (one untraced default boot, nothing
# else) and prints callgrind's count for the boot alone (RunBoot) and for
# the whole process (start-up, dynamic linking and exit included).
set -eu
build=${1:-build}
bench="$build/bin/boardsim_bench"
if [ ! -x "$bench" ]; then
  echo "callgrind-boot: $bench is not built (cmake --build $build --target boardsim_bench)" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "callgrind-boot: valgrind is not installed" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$@" "$bench" --boot-once 2>&1 |
    sed -n 's/^==[0-9]*== Collected : *\([0-9]*\).*/\1/p'
}
boot=$(count --toggle-collect='boardsim::RunBoot(*')
whole=$(count)
[ -n "$boot" ] && [ -n "$whole" ] || { echo "callgrind-boot: no count from callgrind" >&2; exit 1; }
echo "instructions, one default boot (RunBoot): $boot"
echo "instructions, whole process:              $whole"
