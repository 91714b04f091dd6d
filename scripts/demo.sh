#!/usr/bin/env bash
# Runs the tool against the simulated device without a screen: under a
# private Xvfb display it verifies and upgrades the device with real mouse
# clicks and saves a screenshot of each main state into OUT_DIR.
#   usage: demo.sh OUT_DIR TOOL WORK_DIR
# WORK_DIR must hold a settings file that points the tool at the device.
set -euo pipefail
OUT=$(realpath -m "$1"); TOOL=$(realpath "$2"); WORK=$(realpath "$3")
mkdir -p "$OUT"
LIB=$(realpath "$(dirname "$0")/lib.sh")
# shellcheck source=scripts/lib.sh
. "$LIB"

QV_SCREEN=800x600 qv_xvfb bash -s "$OUT" "$TOOL" "$WORK" "$LIB" <<'INNER'
set -euo pipefail
OUT=$1; TOOL=$2; WORK=$3
. "$4"
cd "$WORK"
# Line-buffered, so that the trace can be followed while the tool runs.
stdbuf -oL "$TOOL" >"$WORK/tool.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
win=$(qv_find_window "Quelvard 6.15")
eval "$(xdotool getwindowgeometry --shell "$win")"   # WIDTH HEIGHT
# The seven visible rows share the height: the verify button is the third,
# "Send firmware" the seventh.
row=$((HEIGHT / 7))
shot() { sleep 0.5; import -window "$win" "$OUT/$1.png"; echo "screenshot: $OUT/$1.png"; }
press() { xdotool mousemove --window "$win" $((WIDTH / 2)) $(($1 * row + row / 2)) click 1; }

# Waits (bounded) until the tool's trace holds the text.
traced() {
  for _ in $(seq 1 300); do
    grep -q "$1" "$WORK/tool.out" && return 0
    sleep 0.5
  done
  echo "demo: the tool never printed \"$1\"" >&2
  return 1
}

shot start
press 2; traced "verificato con password"; shot verified
press 6; traced "Writing firmware"; sleep 3; shot upgrading
# Wait (bounded) for the end of the upgrade: the reset request is sent and
# the trace ends in "FATTO" without a line feed.
finished() {
  grep -q "Invio il reset" "$WORK/tool.out" && [ "$(tail -c 5 "$WORK/tool.out")" = "FATTO" ]
}
for _ in $(seq 1 150); do
  finished && break
  sleep 2
done
sleep 1; shot upgraded
press 6                                 # "Firmware upgraded!" closes the tool
for _ in $(seq 1 50); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.2
done
rc=0; wait $pid || rc=$?
trap - EXIT
echo "tool exit status: $rc (its trace is in $WORK/tool.out)"
INNER
