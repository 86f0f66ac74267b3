#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 30) from a copy of its
# seed corpus (tests/fuzz/corpus/<fuzzer>/) in a temporary folder; the repository
# is never written. Any finding fails the run, and the crash files are left
# in the folder printed at the end. Build first: cmake --preset fuzz &&
# cmake --build --preset fuzz. The fuzzers are the ones the build lists in
# build-fuzz/fuzzers.txt (tests/fuzz/CMakeLists.txt names them).
#
#   scripts/fuzz.sh [SECONDS]          all nine, one after another
#   FUZZERS="fuzz_boot" scripts/fuzz.sh 600
#   FUZZ_JOBS=9 scripts/fuzz.sh 600    all nine at once (any FUZZ_JOBS above 1)
#   FUZZ_KEEP=1 ...                    keep logs and grown corpora
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
bin=${FUZZ_BIN:-build-fuzz/bin}
if [ -z "${FUZZERS:-}" ] && [ ! -f "$bin/../fuzzers.txt" ]; then
  echo "fuzz.sh: $bin/../fuzzers.txt is not there (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 2
fi
fuzzers=${FUZZERS:-$(cat "$bin/../fuzzers.txt")}
work=$(mktemp -d "${TMPDIR:-/tmp}/boarddxe-fuzz.XXXXXX")

# Per fuzzer: the longest input it reads, and extra options.
options() {
  case "$1" in
    fuzz_dmi_area) echo "-max_len=4097" ;;  # the area, plus one byte for odd lengths
    fuzz_boot) echo "-max_len=128" ;;
    # The board image in the emulator: the boards of fuzz_boot, on both builds.
    # The emulator keeps its translated code and tables from input to input,
    # which libFuzzer's per-input leak check takes for a leak and then scans
    # the heap after every run; leaks are checked at exit all the same.
    fuzz_boot_image) echo "-max_len=128 -detect_leaks=0" ;;
    fuzz_scenario) echo "-max_len=4096 -dict=tests/fuzz/scenario.dict" ;;
    fuzz_fv) echo "-max_len=16384" ;;  # the seeds: small volumes with an LZMA section
    fuzz_inf) echo "-max_len=2048" ;;
    fuzz_signed_image) echo "-max_len=8192" ;;  # the seeds: the image, signed by two keys and unsigned
    # Whole image files in the emulator (the seeds: the built image and
    # small hand-made ones), a fresh emulator for each, so leaks are looked
    # for as usual. The sanitizers' shadow memory reserves terabytes of
    # address space, so here the limit is on what is touched (RSS, below)
    # and on any one allocation; the emulator itself fits in 2 GB of address
    # space (emu.image_in_2gb_address_space).
    fuzz_image_file) echo "-max_len=8192 -malloc_limit_mb=2048" ;;
    fuzz_trace) echo "-max_len=16384" ;;  # the seeds: slices of golden traces, 5 KiB the largest
  esac
}

run_one() {
  local name=$1
  local dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/findings"
  local seeds=$name
  [ "$name" = fuzz_boot_image ] && seeds=fuzz_boot  # the same inputs, decoded the same way
  cp tests/fuzz/corpus/"$seeds"/* "$dir/corpus/"
  # The image this build made, as it is today.
  if [ "$name" = fuzz_image_file ] && [ -f "$bin/../efi/BoardDxe.efi" ]; then cp "$bin/../efi/BoardDxe.efi" "$dir/corpus/"; fi
  # -timeout: the slowest board (a hung mailbox) takes well under a second.
  # shellcheck disable=SC2046
  "$bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" $(options "$name") "$dir/corpus" >"$dir/log" 2>&1
  local rc=$?
  local stats
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -1 | tr -s '\t ' ' ')
  if [ $rc -ne 0 ] || [ -n "$(ls -A "$dir/findings")" ]; then
    echo "$name: FINDING (exit $rc); log $dir/log, inputs in $dir/findings/"
    grep -E 'boardfuzz:|ERROR:|SUMMARY:' "$dir/log" | head -5
    return 1
  fi
  local execs rate
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  echo "$name: ok, ${seconds}s, ${execs:-?} runs, ${rate:-?} exec/s: ${stats:-no final line}"
  # The differential fuzzer's figures of the board image.
  grep -E '^boardfuzz: board image over' "$dir/log" | tail -1 | sed "s/^boardfuzz: /  $name: /" || true
}

for name in $fuzzers; do
  if [ ! -x "$bin/$name" ]; then
    echo "fuzz.sh: $bin/$name is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
  fi
done

failed=0
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
  pids=()
  for name in $fuzzers; do
    run_one "$name" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
else
  for name in $fuzzers; do run_one "$name" || failed=1; done
fi

if [ $failed -ne 0 ]; then
  echo "fuzz.sh: findings kept in $work"
  exit 1
fi
if [ -n "${FUZZ_KEEP:-}" ]; then
  echo "fuzz.sh: logs and corpora kept in $work"
else
  rm -rf "$work"
fi
