# shellcheck shell=bash
# Shell helpers shared by the scripts and the shell tests. Source it:
#   . "$ROOT/scripts/lib.sh"
# Nothing here runs on its own.

# Runs a command on a private Xvfb display (kept alive until the command
# ends, even when its last client leaves). QV_SCREEN sets the screen size.
qv_xvfb() {
  xvfb-run -a -s "-screen 0 ${QV_SCREEN:-1280x1024}x24 -noreset" "$@"
}

# Starts a simulated device on a free loopback port:
#   qv_start_device SOURCE_DIR WORK_DIR [devicesim options...]
# Its tree is WORK_DIR/device, its event log WORK_DIR/device.log. Sets
# QV_DEVICE_PID and QV_DEVICE_PORT; returns 1 (with the device's output on
# standard error) when it did not come up within 10 seconds.
qv_start_device() {
  local src=$1 work=$2
  shift 2
  rm -rf "$work/device"
  PYTHONPATH=$src /usr/bin/python3 -m devicesim --root "$work/device" --host 127.0.0.1 \
    --port 0 --log "$work/device.log" "$@" >"$work/device.out" 2>&1 &
  QV_DEVICE_PID=$!
  QV_DEVICE_PORT=
  local _
  for _ in $(seq 1 100); do
    QV_DEVICE_PORT=$(awk '/^READY /{print $2; exit}' "$work/device.out" 2>/dev/null)
    [ -n "$QV_DEVICE_PORT" ] && return 0
    kill -0 "$QV_DEVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the simulated device did not start:" >&2
  cat "$work/device.out" >&2
  return 1
}

# Stops the device that qv_start_device started (by its PID).
qv_stop_device() {
  [ -n "${QV_DEVICE_PID:-}" ] || return 0
  kill "$QV_DEVICE_PID" 2>/dev/null || true
  wait "$QV_DEVICE_PID" 2>/dev/null || true
  QV_DEVICE_PID=
}

# Writes the settings file that points the tool at 127.0.0.1:PORT.
#   qv_point_at_device DIR PORT
qv_point_at_device() {
  printf '[update_kesto]\nip_upgraded=127.0.0.1\nport_upgraded=%s\n' "$2" >"$1/morvik_update.fc"
}

# Prints the X window id of the first visible window whose title is TITLE
# (waits up to 30 seconds for it).
qv_find_window() {
  timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" | head -n1
}

# A fuzzer's work directory: FUZZ_DIR when set (kept), else a fresh one
# under /tmp named after NAME (removed by qv_fuzz_end when nothing was
# found). Sets QV_FUZZ_WORK and QV_FUZZ_KEEP.
#   qv_fuzz_work NAME
qv_fuzz_work() {
  if [[ -n ${FUZZ_DIR:-} ]]; then
    QV_FUZZ_WORK=$FUZZ_DIR
    QV_FUZZ_KEEP=1
  else
    QV_FUZZ_WORK=$(mktemp -d "/tmp/qv-fuzz-$1-XXXXXX")
    QV_FUZZ_KEEP=0
  fi
  echo "fuzz.sh: work directory $QV_FUZZ_WORK"
}

# Ends a fuzz script with the fuzzer's STATUS, removing a fresh work
# directory when the fuzzer found nothing (a finding keeps its input there).
#   qv_fuzz_end STATUS
qv_fuzz_end() {
  if (($1 == 0 && !QV_FUZZ_KEEP)); then
    cd /
    rm -rf "$QV_FUZZ_WORK"
  fi
  exit "$1"
}
