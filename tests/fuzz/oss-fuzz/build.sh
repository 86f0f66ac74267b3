#!/usr/bin/env bash
# Builds the fuzzers the way continuous-fuzzing services (OSS-Fuzz,
# ClusterFuzzLite) build a project: with the compilers, flags and fuzzing
# engine they give in the environment, into $OUT, each fuzzer with its seed
# corpus (<name>_seed_corpus.zip), its options (<name>.options) and, where it
# has one, its dictionary (<name>.dict); the differential fuzzer with the
# board image beside it (and the image-file fuzzer with it among its seeds), and every shared library a fuzzer needs outside the
# base system in $OUT/lib, so that $OUT can be copied to any machine.
#
#   CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT   as the service sets them
#   SRC                                           the repository (default: this one)
#   WORK                                          where to build (default: a folder under $OUT's parent)
#
# The board image needs clang++ and lld-link (a clang of any recent release
# will do; the -14 names are taken first).
set -euo pipefail

: "${CC:?}" "${CXX:?}" "${LIB_FUZZING_ENGINE:?}" "${OUT:?}"
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
src=${SRC:-$(cd "$(dirname "$0")/../../.." && pwd)}
[ -f "$src/tests/fuzz/oss-fuzz/build.sh" ] || src=$src/boarddxe  # $SRC as services set it: the folder holding the checkout
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/boarddxe-oss-fuzz.XXXXXX")}
mkdir -p "$OUT" "$work"

efi_cxx=$(command -v clang++-14 || command -v clang++)
efi_link=$(command -v lld-link-14 || command -v lld-link)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=$CC CXX=$CXX CFLAGS=$CFLAGS CXXFLAGS=$CXXFLAGS cmake -S "$src" -B "$work/build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBOARDDXE_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DBOARDDXE_WERROR=OFF \
  -DBOARDDXE_QEMU_TESTS=OFF \
  -DBOARDDXE_BENCHMARKS=OFF \
  -DBOARDDXE_EFI_CXX="$efi_cxx" -DBOARDDXE_EFI_LINK="$efi_link" >/dev/null
# The fuzzers as tests/fuzz/CMakeLists.txt names them.
fuzzers=$(cat "$work/build/fuzzers.txt")
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" --target boarddxe_fuzzers

mkdir -p "$OUT/lib"
for name in $fuzzers; do
  cp "$work/build/bin/$name" "$OUT/$name"
  seeds=$name
  [ "$name" = fuzz_boot_image ] && seeds=fuzz_boot  # the same inputs, decoded the same way
  rm -f "$OUT/${name}_seed_corpus.zip"
  (cd "$src/tests/fuzz/corpus/$seeds" && zip -q -j "$OUT/${name}_seed_corpus.zip" ./*)
  if [ -d "$src/tests/fuzz/regressions/$seeds" ] && [ -n "$(ls -A "$src/tests/fuzz/regressions/$seeds")" ]; then
    (cd "$src/tests/fuzz/regressions/$seeds" && zip -q -j "$OUT/${name}_seed_corpus.zip" ./*)
  fi
  [ "$name" = fuzz_image_file ] && zip -q -j "$OUT/${name}_seed_corpus.zip" "$work/build/efi/BoardDxe.efi"
  # The options scripts/fuzz.sh runs each with.
  case $name in
    fuzz_dmi_area) options="max_len = 4097" ;;
    fuzz_boot) options="max_len = 128" ;;
    fuzz_boot_image) options=$'max_len = 128\ndetect_leaks = 0' ;;
    fuzz_scenario) options=$'max_len = 4096\ndict = fuzz_scenario.dict' ;;
    fuzz_fv) options="max_len = 16384" ;;
    fuzz_inf) options="max_len = 2048" ;;
    fuzz_signed_image) options="max_len = 8192" ;;
    fuzz_image_file) options=$'max_len = 8192\nmalloc_limit_mb = 2048' ;;
    fuzz_trace) options="max_len = 16384" ;;
    *) echo "build.sh: no options for $name" >&2; exit 1 ;;
  esac
  printf '[libfuzzer]\n%s\n' "$options" >"$OUT/$name.options"
done
cp "$src/tests/fuzz/scenario.dict" "$OUT/fuzz_scenario.dict"
cp "$work/build/efi/BoardDxe.efi" "$work/build/efi/BoardDxe.map" "$OUT/"

# Shared libraries outside what every Linux system has (the C and C++
# runtimes); the fuzzers look for them in lib/ beside themselves.
for name in $fuzzers; do
  ldd "$OUT/$name" | awk '/=> \// {print $3}' | while read -r lib; do
    case $(basename "$lib") in
      libc.so* | libm.so* | libdl.so* | libpthread.so* | librt.so* | libgcc_s.so* | libstdc++.so* | ld-linux*) ;;
      *) [ -e "$OUT/lib/$(basename "$lib")" ] || cp -L "$lib" "$OUT/lib/" ;;
    esac
  done
done
echo "build.sh: $(echo $fuzzers | wc -w) fuzzers in $OUT"
