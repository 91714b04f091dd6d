#!/usr/bin/env bash
# Remakes the README's screenshots under Xvfb:
#   dialog  the main states of an upgrade of a simulated RX350 device (start,
#           verified, upgrading, upgraded) and the device chooser listing
#           three simulated devices in a private network lab (needs root);
#   fleet   the fleet window in each of its states (fleet_shots, below),
#           against simulated devices on loopback ports.
# usage: screenshots.sh [dialog|fleet]   (both by default; about four minutes)
#        QV_SKIP_BUILD=1 skips the set-up and the build
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/docs/images
WHAT=${1:-all}
case $WHAT in all|dialog|fleet) ;; *) echo "usage: $0 [dialog|fleet]" >&2; exit 2 ;; esac
# QV_SKIP_BUILD=1: the caller has built what it needs (quelvard-fleet, the payload).
if [ -z "${QV_SKIP_BUILD:-}" ]; then
  bash scripts/setup.sh
  bash scripts/build.sh
fi
mkdir -p "$OUT"

# The fleet window against five devices typed into it: two to upgrade (one
# of each generation), one that refuses the login, one that already runs the
# carried firmware and one whose flash is slow, stopped while it writes (an
# interrupted row). At 1024x768 every state: a dry run's plans, the upgrade's
# question, a run in progress, its end, "Failed only" and the detail pane of
# a failure; at 1280 wide the end of a run alone.
fleet_shots() {
  QV_SCREEN=1024x768 qv_xvfb bash -s "$ROOT" "$OUT" all <<<"$FLEET_INNER"
  QV_SCREEN=1280x800 qv_xvfb bash -s "$ROOT" "$OUT" end <<<"$FLEET_INNER"
}
FLEET_INNER=$(cat <<'INNER'
set -euo pipefail
ROOT=$1; OUT=$2; MODE=$3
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
quick="--restart-outage 0.5 --reboot-outage 1"
for device in "--generation rx350 --flash-speed 4 $quick" "--generation rx210 --flash-speed 4 $quick" \
              "--generation rx350 --fault refuse-login" \
              "--factory-package $ROOT/build/payload/firmware-rx350.tar.gz" \
              "--generation rx350 --flash-speed 0.3 $quick"; do
  n=$((n + 1))
  mkdir -p "$WORK/d$n"
  # shellcheck disable=SC2086  # the options are words
  qv_start_device "$ROOT" "$WORK/d$n" $device
  pids+=("$QV_DEVICE_PID"); ports+=("$QV_DEVICE_PORT")
done
slow=$WORK/d$n/device.log
mkdir -p "$WORK/home"
HOME=$WORK/home XDG_STATE_HOME=$WORK/home/.local/state \
  "$ROOT/build/fleet/quelvard-fleet" >"$WORK/fleet.out" 2>&1 &
pids+=("$!")
win=$(qv_find_window "Quelvard fleet upgrade")
xdotool windowfocus --sync "$win"
sleep 1
# The address field has the focus; Enter adds what was typed (and ticks it).
for port in "${ports[@]}"; do
  xdotool type --delay 20 "127.0.0.1:$port"
  xdotool key Return
  sleep 0.2
done
shot() { import -window "$win" "$OUT/$1.png"; echo "screenshot: $OUT/$1.png"; }
# The newest run's report, in lines (its header among them).
rows() {
  local last
  last=$(ls -td "$WORK"/home/.local/state/quelvard-upgrader/runs/*/ 2>/dev/null | head -n1)
  [ -n "$last" ] || { echo 0; return; }
  cat "$last"quelvard-report-*.csv 2>/dev/null | wc -l
}
# Bounded waits: until the newest report has $1 lines.
wait_rows() {
  for _ in $(seq 1 240); do [ "$(rows)" -ge "$1" ] && return 0; sleep 0.5; done
  echo "screenshots: the fleet run did not reach $1 report lines" >&2; exit 1
}
if [ "$MODE" = all ]; then
  xdotool key alt+d                               # "Dry run (5)"
  sleep 1; wait_rows $((n + 1)); sleep 2; shot fleet-dry-run
fi
xdotool key alt+u                                 # "Upgrade ticked (5)": the question
sleep 2
[ "$MODE" = all ] && { import -window root "$OUT/fleet-confirm.png"; echo "screenshot: $OUT/fleet-confirm.png"; }
xdotool key alt+u                                 # "Upgrade and restart"
sleep 1
xdotool windowfocus --sync "$win"
if [ "$MODE" = all ]; then
  wait_rows 3; sleep 1; shot fleet-running
fi
# Stop once the others have ended and the slow device writes its firmware.
for _ in $(seq 1 240); do
  [ "$(rows)" -ge "$n" ] && grep -q HOOK-START "$slow" && break
  sleep 0.5
done
xdotool key alt+o                                 # "Stop"
sleep 1; wait_rows $((n + 1)); sleep 2
if [ "$MODE" = all ]; then
  shot fleet-done
  xdotool key alt+f                               # "Failed only"
  sleep 1; shot fleet-failed-only
  # The failed row: the first or the second shown, by its port.
  line=1; [ "${ports[2]}" -gt "${ports[4]}" ] && line=2
  xdotool mousemove --window "$win" 120 $((130 + (line - 1) * 23)) click 1
  sleep 1; shot fleet-detail
else
  shot fleet-done-1280
fi
INNER
)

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
