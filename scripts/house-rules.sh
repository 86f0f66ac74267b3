#!/usr/bin/env bash
# The house rules that tools can hold, checked before anything is built
# (./test.sh runs this first):
#   format: clang-format-14 --dry-run -Werror over every host .cpp/.h (the
#           driver under BoardDxe/ keeps its own layout: its .clang-format
#           turns formatting off);
#   tidy:   clang-tidy-14 with the root .clang-tidy over every host
#           translation unit of the host build's compile_commands.json,
#           in parallel (HOUSE_JOBS, default: the number of cores).
# Needs `cmake --preset host` to have configured build/ (for tidy).
#
#   scripts/house-rules.sh [format|tidy]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

checks=("$@")
[ ${#checks[@]} -eq 0 ] && checks=(format tidy)
jobs=${HOUSE_JOBS:-$(nproc)}

# Host sources: tracked and new files alike, never the driver's, never a
# build folder's.
host_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h'
  else
    find . -path ./build -prune -o -path './build-*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's#^\./##'
  fi | grep -v -e '^BoardDxe/' -e '^build' | sort -u
}

check_format() {
  echo "== house rules: clang-format-14 =="
  local files
  mapfile -t files < <(host_sources)
  local existing=()
  local f
  for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
  if ! printf '%s\0' "${existing[@]}" | xargs -0 -n 32 -P "$jobs" clang-format-14 --dry-run -Werror; then
    echo "house rules: formatting differs from .clang-format (fix: clang-format-14 -i FILE)" >&2
    return 1
  fi
  echo "${#existing[@]} files formatted as .clang-format says"
}

check_tidy() {
  echo "== house rules: clang-tidy-14 =="
  local db=build/compile_commands.json
  if [ ! -f "$db" ]; then
    echo "house rules: $db missing: run cmake --preset host first" >&2
    return 1
  fi
  local units
  mapfile -t units < <(python3 - "$db" "$PWD" <<'PY'
import json, os, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
for f in sorted({os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))}):
    rel = os.path.relpath(f, root)
    if not rel.startswith(("..", "BoardDxe/", "build")):
        print(rel)
PY
  )
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/boarddxe-tidy.XXXXXX")
  if ! printf '%s\0' "${units[@]}" | xargs -0 -n 2 -P "$jobs" clang-tidy-14 -p build --quiet >"$log" 2>&1; then
    grep -E 'error:|warning:' -A3 "$log" >&2 || cat "$log" >&2
    echo "house rules: clang-tidy-14 findings above (fix, or NOLINT(check): reason in place)" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "${#units[@]} translation units clean under .clang-tidy"
}

for c in "${checks[@]}"; do
  case "$c" in
    format) check_format ;;
    tidy) check_tidy ;;
    *) echo "house-rules.sh: unknown check $c (format, tidy)" >&2; exit 2 ;;
  esac
done
