#!/usr/bin/env bash
# The real program, end to end, as a technician uses it: a simulated RX350
# device on loopback, a working folder whose settings file points at it,
# real mouse clicks under Xvfb on "Verify connection", "Send firmware" and
# finally "Firmware upgraded!", which closes the tool with exit status 255.
#   usage: whole_tool_test.sh SOURCE_DIR TOOL
set -euo pipefail
SRC=$1; TOOL=$2
. "$SRC/scripts/lib.sh"
WORK=$(mktemp -d)
cleanup() {
  qv_stop_device
  rm -rf "$WORK"
}
trap cleanup EXIT

# The device's root password is this build's factory password (CTest hands
# it over as QV_FACTORY_PASSWORD), the one the tool tries.
PASSWORD=${QV_FACTORY_PASSWORD:?}
QUELVARD_FACTORY_PASSWORD=$PASSWORD qv_start_device "$SRC" "$WORK" --generation rx350 ||
  { echo "FAIL: no device"; exit 1; }
mkdir "$WORK/site"
qv_point_at_device "$WORK/site" "$QV_DEVICE_PORT"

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
if grep -qF -- "$PASSWORD" "$WORK/site/tool.out" "$WORK/device.log"; then fail "a password was written"; fi
echo "whole tool: verified, upgraded, closed with 255"
