#!/usr/bin/env bash
# Remakes the README's screenshots under Xvfb: the main states of an upgrade
# of a simulated RX350 device (start, verified, upgrading, upgraded) and the
# device chooser listing three simulated devices in a private network lab.
# Needs root (network namespaces). Takes about three minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/docs/images
bash scripts/setup.sh
bash scripts/build.sh
mkdir -p "$OUT"

# 1. An upgrade, as scripts/run.sh does it without a display.
DEMO_DIR=$(mktemp -d)
trap 'rm -rf "$DEMO_DIR"' EXIT
DISPLAY= DEMO_DIR=$DEMO_DIR bash scripts/run.sh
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
echo "screenshots in $OUT"
