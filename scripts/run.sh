#!/usr/bin/env bash
# Installs what is missing, builds the tool, starts a simulated RX350
# device on this machine and opens the tool in a demo folder whose settings
# file points at that device: press "Verify connection", then "Send
# firmware". Without a display it runs the same under Xvfb, clicking the
# buttons itself, and saves screenshots of the main states.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/lib.sh
bash scripts/setup.sh
bash scripts/build.sh
TOOL=$ROOT/build/app/quelvard
DEMO=$(realpath -m "${DEMO_DIR:-demo}")
mkdir -p "$DEMO"

# The simulated device: a fresh RX350 factory tree, FTP on a free loopback port.
trap qv_stop_device EXIT
qv_start_device "$ROOT" "$DEMO" --generation rx350
PORT=$QV_DEVICE_PORT
echo "simulated RX350 device on 127.0.0.1:$PORT (log: $DEMO/device.log)"

qv_point_at_device "$DEMO" "$PORT"

if [ -n "${DISPLAY:-}" ]; then
  (cd "$DEMO" && "$TOOL") || true   # the tool always ends with status 255
else
  echo "no display: running under Xvfb; screenshots go to $DEMO/screens"
  bash scripts/demo.sh "$DEMO/screens" "$TOOL" "$DEMO"
fi
