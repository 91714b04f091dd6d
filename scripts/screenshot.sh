#!/usr/bin/env bash
# Takes a screenshot of the tool's dialog as first shown, under a private
# Xvfb display: docs/images/dialog.png (or the path given).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-docs/images/dialog.png}
TOOL=${TOOL:-build/app/quelvard}
[ -x "$TOOL" ] || bash scripts/build.sh
OUT=$(realpath -m "$OUT")
TOOL=$(realpath "$TOOL")
mkdir -p "$(dirname "$OUT")"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  set -e
  cd "$1"
  "$2" >/dev/null 2>&1 &
  pid=$!
  win=$(timeout 30 xdotool search --sync --onlyvisible --name "^Quelvard 6.15$" | head -n1)
  sleep 0.5
  import -window "$win" -frame "$3"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
' _ "$WORK" "$TOOL" "$OUT"
echo "screenshot: $OUT"
