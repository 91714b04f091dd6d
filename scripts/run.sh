#!/usr/bin/env bash
# Installs what is missing, builds the tool and opens it.
# Without a display it runs under Xvfb, takes a screenshot and closes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
TOOL=$(realpath build/app/quelvard)
DEMO=${DEMO_DIR:-demo}
mkdir -p "$DEMO"
cd "$DEMO"
if [ -n "${DISPLAY:-}" ]; then
  exec "$TOOL"
fi
echo "no display: running under Xvfb and saving a screenshot to $DEMO/dialog.png"
TOOL="$TOOL" bash ../scripts/screenshot.sh "$PWD/dialog.png"
