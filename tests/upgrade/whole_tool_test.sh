#!/usr/bin/env bash
# The real program, end to end, as a technician uses it: a simulated RX350
# device on loopback, a working folder whose settings file points at it,
# real mouse clicks under Xvfb on "Verify connection", "Send firmware" and
# finally "Firmware upgraded!", which closes the tool with exit status 255.
#   usage: whole_tool_test.sh SOURCE_DIR TOOL
set -euo pipefail
SRC=$1; TOOL=$2
WORK=$(mktemp -d)
SIM=
cleanup() {
  [ -n "$SIM" ] && kill "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

PYTHONPATH=$SRC /usr/bin/python3 -m devicesim --root "$WORK/device" --generation rx350 \
  --host 127.0.0.1 --port 0 --log "$WORK/device.log" >"$WORK/device.out" 2>&1 &
SIM=$!
for _ in $(seq 1 100); do
  grep -q '^READY ' "$WORK/device.out" && break
  sleep 0.1
done
PORT=$(awk '/^READY /{print $2; exit}' "$WORK/device.out")
[ -n "$PORT" ] || { echo "FAIL: the simulated device did not start"; cat "$WORK/device.out"; exit 1; }
mkdir "$WORK/site"
printf '[update_kesto]\nip_upgraded=127.0.0.1\nport_upgraded=%s\n' "$PORT" >"$WORK/site/morvik_update.fc"

out=$(bash "$SRC/scripts/demo.sh" "$WORK/screens" "$TOOL" "$WORK/site")
echo "$out"
fail() { echo "FAIL: $*"; echo "--- tool trace"; cat "$WORK/site/tool.out"; echo "--- device log"; tail -40 "$WORK/device.log"; exit 1; }
grep -q "tool exit status: 255 " <<<"$out" || fail "the tool did not end with status 255"
for state in start verified upgrading upgraded; do
  [ -s "$WORK/screens/$state.png" ] || fail "no screenshot of $state"
done
grep -q "STORED .* /bin/fwupgrade2 " "$WORK/device.log" || fail "no upgrader script stored"
grep -q "STORED .* /tmp/reset " "$WORK/device.log" || fail "no reset request stored"
grep -q " REBOOT " "$WORK/device.log" || fail "the device did not reboot"
grep -q "verificato con password utente" "$WORK/site/tool.out" || fail "no verification trace"
if grep -q "7q2kr8vez" "$WORK/site/tool.out" "$WORK/device.log"; then fail "a password was written"; fi
echo "whole tool: verified, upgraded, closed with 255"
