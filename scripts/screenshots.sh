#!/usr/bin/env bash
# Remakes the README's screenshots under Xvfb:
#   dialog  the main states of an upgrade of a simulated RX350 device (start,
#           verified, upgrading, upgraded) and the device chooser listing
#           three simulated devices in a private network lab (needs root);
#   fleet   the fleet window in the middle of a run and at its end, against
#           simulated devices on loopback ports.
# usage: screenshots.sh [dialog|fleet]   (both by default; about four minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/docs/images
WHAT=${1:-all}
case $WHAT in all|dialog|fleet) ;; *) echo "usage: $0 [dialog|fleet]" >&2; exit 2 ;; esac
bash scripts/setup.sh
bash scripts/build.sh
mkdir -p "$OUT"

# The fleet window: six devices typed into the window, upgraded four at a
# time; their flash speeds differ so that the run shows several steps at
# once, one refuses every file, for a failed row, and one already runs the
# carried firmware, for a current row.
fleet_shots() {
  QV_SCREEN=1366x800 qv_xvfb bash -s "$ROOT" "$OUT" <<'INNER'
set -euo pipefail
ROOT=$1; OUT=$2
. "$ROOT/scripts/lib.sh"
WORK=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
ports=()
n=0
for device in "--generation rx350 --flash-speed 0.6" "--generation rx350 --flash-speed 1.5" \
              "--generation rx210 --flash-speed 1" \
              "--generation rx350 --flash-speed 2 --fault refuse-store" \
              "--generation rx350 --flash-speed 4" \
              "--factory-package $ROOT/build/payload/firmware-rx350.tar.gz"; do
  n=$((n + 1))
  mkdir -p "$WORK/d$n"
  # shellcheck disable=SC2086  # the options are words
  qv_start_device "$ROOT" "$WORK/d$n" $device
  pids+=("$QV_DEVICE_PID"); ports+=("$QV_DEVICE_PORT")
done
mkdir -p "$WORK/home"
HOME=$WORK/home XDG_STATE_HOME=$WORK/home/.local/state \
  "$ROOT/build/fleet/quelvard-fleet" >"$WORK/fleet.out" 2>&1 &
pids+=("$!")
win=$(qv_find_window "Quelvard fleet upgrade")
xdotool windowfocus --sync "$win"
sleep 1
# The address field has the focus; Enter adds what was typed.
for port in "${ports[@]}"; do
  xdotool type --delay 20 "127.0.0.1:$port"
  xdotool key Return
  sleep 0.2
done
xdotool key alt+u                                 # "Upgrade selected"
shot() { import -window "$win" "$OUT/$1.png"; echo "screenshot: $OUT/$1.png"; }
# Bounded waits on the run's report: the middle once two devices have
# ended, the end once all have.
rows() { cat "$WORK"/home/.local/state/quelvard-upgrader/runs/*/quelvard-report-*.csv 2>/dev/null | wc -l; }
for _ in $(seq 1 240); do [ "$(rows)" -ge 3 ] && break; sleep 0.5; done
sleep 1; shot fleet-running
for _ in $(seq 1 240); do [ "$(rows)" -ge $((n + 1)) ] && break; sleep 0.5; done
[ "$(rows)" -ge $((n + 1)) ] || { echo "screenshots: the fleet run did not end" >&2; exit 1; }
sleep 2; shot fleet-done
INNER
}

. scripts/lib.sh
if [ "$WHAT" = fleet ]; then
  fleet_shots
  echo "screenshots in $OUT"
  exit 0
fi

# 1. An upgrade, as scripts/run.sh does it without a display.
DEMO_DIR=$(mktemp -d)
trap 'rm -rf "$DEMO_DIR"' EXIT
DISPLAY='' DEMO_DIR=$DEMO_DIR bash scripts/run.sh
cp "$DEMO_DIR"/screens/{start,verified,upgrading,upgraded}.png "$OUT/"

# 2. The chooser: three devices answer "Search Ip" inside a lab.
bash devicesim/lab.sh run 3 -- xvfb-run -a -s "-screen 0 800x600x24 -noreset" bash -s "$ROOT" "$OUT" <<'INNER'
set -euo pipefail
ROOT=$1; OUT=$2
WORK=$(mktemp -d)
cd "$WORK"
names=$(seq -s, -f "$QV_LAB_PREFIX-d%g" 1 "$QV_LAB_DEVICES")
/usr/bin/python3 "$ROOT/devicesim/responder.py" --netns "$names" --lifetime 60 \
  --hello "2.04|RX350|Line {n} press|6.15|1" --stagger 0.2 >"$WORK/responder.out" &
responder=$!
"$ROOT/build/app/quelvard" >/dev/null 2>&1 &
tool=$!
trap 'kill $tool $responder 2>/dev/null || true; rm -rf "$WORK"' EXIT
win=$(timeout 30 xdotool search --sync --onlyvisible --name "^Quelvard 6.15$" | head -n1)
eval "$(xdotool getwindowgeometry --shell "$win")"
row=$((HEIGHT / 7))
# "Search Ip" is the last of the four controls of the first row.
xdotool mousemove --window "$win" $((WIDTH * 7 / 8)) $((row / 2)) click 1
sleep 5
# The chooser is the tool's other visible window.
for w in $(xdotool search --onlyvisible --pid "$tool"); do
  [ "$w" = "$win" ] && continue
  eval "$(xdotool getwindowgeometry --shell "$w")"
  if [ "$WIDTH" -lt 800 ]; then
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT/chooser.png"
    break
  fi
done
echo "screenshot: $OUT/chooser.png"
INNER

# 3. The fleet window.
[ "$WHAT" = all ] && fleet_shots
echo "screenshots in $OUT"
