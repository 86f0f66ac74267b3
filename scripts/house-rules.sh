#!/usr/bin/env bash
# The house rules that tools can hold, checked before anything is built
# (./test.sh runs this first):
#   format:      clang-format-14 --dry-run -Werror over every .cpp/.h, the
#                host tree's against the root .clang-format, the driver's
#                (BoardDxe/) against its own, firmware-style one;
#   tidy:        host-tidy, then driver-tidy;
#   host-tidy:   clang-tidy-14 with the root .clang-tidy over every host
#                translation unit of the host build's compile_commands.json;
#   driver-tidy: clang-tidy-14 with BoardDxe/.clang-tidy over the driver's
#                sources as the image build compiles them
#                (build/efi/compile_commands.json);
#   driver-includes: every file a driver source reads as the image build
#                compiles it lies in BoardDxe/ (a relative include such as
#                "../../sim/Board.h" gets past the include root; not this).
# Tidy runs in parallel (HOUSE_JOBS, default: the number of cores). Needs
# `cmake --preset host` to have configured build/ (for tidy).
#
#   scripts/house-rules.sh [format|tidy|host-tidy|driver-tidy|driver-includes]...
#   (default: format tidy driver-includes)
set -euo pipefail
cd "$(dirname "$0")/.."

checks=("$@")
[ ${#checks[@]} -eq 0 ] && checks=(format tidy driver-includes)
jobs=${HOUSE_JOBS:-$(nproc)}

# Sources: tracked and new files alike, the host tree's and the driver's,
# never a build folder's. Each is held to the nearest .clang-format.
all_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h'
  else
    find . -path ./build -prune -o -path './build-*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's#^\./##'
  fi | grep -v -e '^build' | sort -u
}

check_format() {
  echo "== house rules: clang-format-14 =="
  local files
  mapfile -t files < <(all_sources)
  local existing=()
  local f
  for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
  if ! printf '%s\0' "${existing[@]}" | xargs -0 -n 32 -P "$jobs" clang-format-14 --dry-run -Werror; then
    echo "house rules: formatting differs from .clang-format (fix: clang-format-14 -i FILE)" >&2
    return 1
  fi
  echo "${#existing[@]} files formatted as their .clang-format says (the root one; BoardDxe/'s for the driver)"
}

# tidy_units DB WHICH: the translation units of a compilation database,
# relative to the tree, the host's (WHICH=host: none of the driver's) or
# the driver's (WHICH=driver).
tidy_units() {
  python3 - "$1" "$PWD" "$2" <<'PY'
import json, os, sys
db, root, which = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
for f in sorted({os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))}):
    rel = os.path.relpath(f, root)
    if rel.startswith(("..", "build")):
        continue
    if rel.startswith("BoardDxe/") == (which == "driver"):
        print(rel)
PY
}

# run_tidy WHAT DB_DIR WHICH CONFIG
run_tidy() {
  local what=$1 dir=$2 which=$3 config=$4
  echo "== house rules: clang-tidy-14, $what =="
  local db=$dir/compile_commands.json
  if [ ! -f "$db" ]; then
    echo "house rules: $db missing: run cmake --preset host first" >&2
    return 1
  fi
  local units
  mapfile -t units < <(tidy_units "$db" "$which")
  if [ ${#units[@]} -eq 0 ]; then
    echo "house rules: no $what translation units in $db" >&2
    return 1
  fi
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/boarddxe-tidy.XXXXXX")
  if ! printf '%s\0' "${units[@]}" | xargs -0 -n 2 -P "$jobs" clang-tidy-14 -p "$dir" --quiet >"$log" 2>&1; then
    grep -E 'error:|warning:' -A3 "$log" >&2 || cat "$log" >&2
    echo "house rules: clang-tidy-14 findings above (fix, or NOLINT(check): reason in place)" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "${#units[@]} translation units clean under $config"
}

check_host_tidy() { run_tidy "host code" build host .clang-tidy; }
# The driver's units as the image build compiles them: the board's target,
# freestanding, the board's port primitives.
# (HOUSE_DRIVER_DB_DIR: another build's efi folder; default build/efi.)
check_driver_tidy() {
  run_tidy "the driver as the image build compiles it" "${HOUSE_DRIVER_DB_DIR:-build/efi}" driver BoardDxe/.clang-tidy
}

# The compiler's own list of what each driver unit reads (-M), held to the
# module folder: the image must not depend on a host file, however included.
check_driver_includes() {
  echo "== house rules: the driver reads only BoardDxe/ =="
  local db=${HOUSE_DRIVER_DB_DIR:-build/efi}/compile_commands.json
  if [ ! -f "$db" ]; then
    echo "house rules: $db missing: run cmake --preset host first" >&2
    return 1
  fi
  python3 - "$db" "$PWD" <<'PY'
import json, os, shlex, subprocess, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
module = os.path.join(root, "BoardDxe") + os.sep
bad, units = [], 0
for e in json.load(open(db)):
    src = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if not src.startswith(module):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    out = subprocess.run(args + ["-M"], cwd=e["directory"], capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        bad.append(f"{os.path.relpath(src, root)}: does not compile")
        continue
    units += 1
    deps = out.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    for d in deps:
        path = os.path.realpath(os.path.join(e["directory"], d))
        if not path.startswith(module):
            bad.append(f"{os.path.relpath(src, root)} reads {os.path.relpath(path, root)}")
for line in bad:
    print(f"house rules: {line}: the driver may read only BoardDxe/", file=sys.stderr)
if bad:
    sys.exit(1)
print(f"{units} driver units read only files under BoardDxe/")
PY
}

for c in "${checks[@]}"; do
  case "$c" in
    format) check_format ;;
    tidy) check_host_tidy && check_driver_tidy ;;
    host-tidy) check_host_tidy ;;
    driver-tidy) check_driver_tidy ;;
    driver-includes) check_driver_includes ;;
    *) echo "house-rules.sh: unknown check $c (format, tidy, host-tidy, driver-tidy, driver-includes)" >&2; exit 2 ;;
  esac
done
