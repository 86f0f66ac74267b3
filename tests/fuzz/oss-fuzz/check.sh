#!/usr/bin/env bash
# Runs build.sh as a continuous-fuzzing service runs it (clang-14,
# libFuzzer with AddressSanitizer, the flags OSS-Fuzz sets for that
# configuration) into a temporary $OUT, moves $OUT elsewhere so that nothing
# of the build tree is left to lean on, and runs each fuzzer it wrote for a
# few seconds from its seed corpus with its options and dictionary.
#
#   tests/fuzz/oss-fuzz/check.sh [SECONDS]      (default 5; ./test.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/../../.."
seconds=${1:-5}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/boarddxe-oss-fuzz-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

export CC=clang-14 CXX=clang++-14
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
export OUT=$tmp/out WORK=$tmp/work
tests/fuzz/oss-fuzz/build.sh >"$tmp/build.log" 2>&1 || { tail -20 "$tmp/build.log"; echo "check.sh: build.sh failed"; exit 1; }

mv "$OUT" "$tmp/moved"  # as a runner gets it: $OUT alone, somewhere else
built=$(cat "$WORK/build/fuzzers.txt")
rm -rf "$WORK"
out=$tmp/moved
failed=0
for fuzzer in "$out"/fuzz_*; do
  [ -x "$fuzzer" ] && [ -f "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  for need in "${name}_seed_corpus.zip" "$name.options"; do
    [ -f "$out/$need" ] || { echo "$name: no $need"; failed=1; }
  done
  corpus=$tmp/corpus-$name
  mkdir -p "$corpus"
  unzip -q "$out/${name}_seed_corpus.zip" -d "$corpus"
  seeds=$(find "$corpus" -type f | wc -l)
  # The options file's [libfuzzer] lines as flags, as the runners pass them.
  flags=()
  while IFS='=' read -r key value; do
    key=$(echo "$key" | tr -d ' ')
    value=$(echo "$value" | tr -d ' ')
    [ -n "$key" ] && [ "${key:0:1}" != "[" ] && flags+=("-$key=$value")
  done <"$out/$name.options"
  if (cd "$out" && "./$name" "${flags[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$tmp/$name-" "$corpus" >"$tmp/$name.log" 2>&1); then
    echo "$name: ok, $(sed -n 's/^stat::number_of_executed_units: *//p' "$tmp/$name.log" | tail -1) runs in ${seconds}s" \
      "(from $seeds seeds)"
  else
    echo "$name: FAILED"
    grep -E 'boardfuzz:|ERROR|error while loading' "$tmp/$name.log" | head -5
    failed=1
  fi
done
# Every fuzzer the project runs (the build's list, scripts/fuzz.sh's too)
# must be there.
for name in $built; do
  [ -x "$out/$name" ] || { echo "check.sh: $name is not in \$OUT"; failed=1; }
done
exit $failed
