#!/usr/bin/env bash
# Renders boardsim's timeline of a board as a PNG with headless Chromium
# (Debian's chromium), e.g. the README's picture:
#   scripts/timeline-png.sh docs/boards/hung-controller.json docs/timeline-hung.png
# Needs build/bin/boardsim (./run.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 SCENARIO.json OUT.png" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bin/boardsim "$1" --quiet --timeline "$work/timeline.svg"
size=$(sed -n 's/.*<svg [^>]*width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$work/timeline.svg" | head -1)
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium's sandbox refuses to run as root
chromium --headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update \
  --disable-sync --user-data-dir="$work/profile" "${sandbox[@]}" --window-size="$size" \
  --screenshot="$work/timeline.png" "file://$work/timeline.svg" >/dev/null 2>&1
cp "$work/timeline.png" "$2"
echo "$2: $(stat -c %s "$2") bytes"
