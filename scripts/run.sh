#!/usr/bin/env bash
# Installs what is missing, builds the tool, starts a simulated RX350
# device on this machine and opens the tool in a demo folder whose settings
# file points at that device: press "Verify connection", then "Send
# firmware". Without a display it runs the same under Xvfb, clicking the
# buttons itself, and saves screenshots of the main states.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh
bash scripts/build.sh
TOOL=$ROOT/build/app/quelvard
DEMO=$(realpath -m "${DEMO_DIR:-demo}")
mkdir -p "$DEMO"

# The simulated device: a fresh RX350 factory tree, FTP on a free loopback port.
rm -rf "$DEMO/device"
PYTHONPATH=$ROOT /usr/bin/python3 -m devicesim --root "$DEMO/device" --generation rx350 \
  --host 127.0.0.1 --port 0 --log "$DEMO/device.log" >"$DEMO/device.out" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true; wait $SIM 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^READY ' "$DEMO/device.out" 2>/dev/null && break
  kill -0 $SIM 2>/dev/null || { cat "$DEMO/device.out" >&2; exit 1; }
  sleep 0.1
done
PORT=$(awk '/^READY /{print $2; exit}' "$DEMO/device.out")
[ -n "$PORT" ] || { echo "the simulated device did not start" >&2; exit 1; }
echo "simulated RX350 device on 127.0.0.1:$PORT (log: $DEMO/device.log)"

printf '[update_kesto]\nip_upgraded=127.0.0.1\nport_upgraded=%s\n' "$PORT" >"$DEMO/morvik_update.fc"

if [ -n "${DISPLAY:-}" ]; then
  (cd "$DEMO" && "$TOOL") || true   # the tool always ends with status 255
else
  echo "no display: running under Xvfb; screenshots go to $DEMO/screens"
  bash scripts/demo.sh "$DEMO/screens" "$TOOL" "$DEMO"
fi
