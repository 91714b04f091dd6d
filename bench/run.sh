#!/usr/bin/env bash
# Benchmark of the upgrade tool; prints one report of tables at the end.
#
#   bash bench/run.sh [SECTION...]     sections: upload upgrade cli crowd discovery startup build
#                                      (default: all, in this order)
#
# Builds into build-bench/ (RelWithDebInfo, tests off), then measures:
#   upload     the upload job against curl, 8 and 64 MiB, to a simulated device
#              on loopback with --flash-speed 0
#   upgrade    one full upgrade through the real dialog under Xvfb, phase by
#              phase, against the least time the tool's waits allow
#   cli        quelvard-cli in a network lab: one device (to the done marker
#              against the device's own work, reset to came-back against its
#              reboot), then 8 devices at --parallel 4 against 2 x one device,
#              the same 8 again (current), the 8 alone and with a wedged
#              ninth against the limits' bound, 16 at once, one device that
#              drops off after its trigger against the archive wait's bound
#   crowd      quelvard-cli against 217 light devices (one simulator process):
#              one alone, 16 at 16-way against it, 200 at --parallel 64
#              against four waves of one, the same 200 again (current); the
#              tool's threads, sockets, connections, CPU and memory
#   discovery  the chooser's search with 1, 10, 50 and 250 devices, inside the
#              pc namespace of a network lab (never in the host's namespace)
#   startup    time to the mapped window and peak memory of the tool
#   build      clean build time of the tool, and of its payload targets alone
# Every section has a time limit. The whole run took 20 minutes on two shared
# cores (2026-12-16, load average 2.4-17.6), the cli section cut at what was
# then its 15-minute limit; the cli section alone, with its device that drops
# off, took 8 minutes (2026-12-18, load average 2.3-22.3). Everything started
# here is stopped by its PID; labs are removed.
# Needs root (the simulated device's sandbox and the lab use namespaces).
# The report is also written to build-bench/bench-report.txt, the programs'
# own output to build-bench/bench-logs/. A measurement that failed makes the
# run exit with status 1 after the report, which names what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-bench
JOBS=2
XVFB=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")

SECTIONS=("$@")
((${#SECTIONS[@]} > 0)) || SECTIONS=(upload upgrade cli crowd discovery startup build)
for s in "${SECTIONS[@]}"; do
  case $s in
    upload | upgrade | cli | crowd | discovery | startup | build) ;;
    *) echo "run.sh: unknown section '$s'" >&2 && exit 2 ;;
  esac
done

RUN_DIR=$(mktemp -d /tmp/qv-bench-XXXXXX)
DEVICE_PID=

log() { echo "bench: $*" >&2; }

# Measurements that failed; any makes the run fail after the report.
FAILED=()
fail() {
  FAILED+=("$1: $2")
  log "$1: $2"
}

stop_device() {
  [[ -n $DEVICE_PID ]] || return 0
  kill -TERM "$DEVICE_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$DEVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$DEVICE_PID" 2>/dev/null || true
  wait "$DEVICE_PID" 2>/dev/null || true
  DEVICE_PID=
}

cleanup() {
  stop_device
  rm -rf "$RUN_DIR" "$BUILD/clean-full" "$BUILD/clean-split"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the simulated device on 127.0.0.1 with a free port and a fresh
# tree; sets DEVICE_PID, DEVICE_PORT, DEVICE_ROOT, DEVICE_LOG.
start_device() {
  local dir
  dir=$(mktemp -d "$RUN_DIR/device-XXXX")
  DEVICE_ROOT=$dir/root
  DEVICE_LOG=$dir/events.log
  PYTHONPATH=$ROOT /usr/bin/python3 -m devicesim --root "$DEVICE_ROOT" --host 127.0.0.1 \
    --port 0 --log "$DEVICE_LOG" "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  DEVICE_PID=$!
  local i word port
  for ((i = 0; i < 300; i++)); do
    if [[ -s $dir/stdout ]] && read -r word port <"$dir/stdout" && [[ $word == READY ]]; then
      DEVICE_PORT=$port
      return 0
    fi
    kill -0 "$DEVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  log "the simulated device did not start:"
  cat "$dir/stderr" >&2
  stop_device
  return 1
}

# Seconds since the epoch with fractions.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

note_skip() { printf '%s: skipped (%s)\n\n' "$1" "$2" >>"$RUN_DIR/$1.txt"; }

need_root() {
  if [[ $(id -u) -ne 0 ]]; then
    note_skip "$1" "needs root for namespaces"
    return 1
  fi
}

# --- preparation ----------------------------------------------------------
bash scripts/setup.sh
# Configured every time: the build below names its targets, and a target
# added since the last run must be known before make reads its Makefile.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
log "building the tool and the benchmark programs into $BUILD"
cmake --build "$BUILD" -j "$JOBS" --target quelvard quelvard-cli bench_upload bench_upgrade bench_discovery \
  bench_startup >"$RUN_DIR/build.log" 2>&1 || {
  cat "$RUN_DIR/build.log" >&2
  exit 1
}

# --- sections ---------------------------------------------------------------
section_upload() {
  need_root upload || return 0
  log "upload throughput"
  start_device --generation rx350 --flash-speed 0 || {
    fail upload "the simulated device did not start"
    return 0
  }
  local rc=0
  timeout -k 10 300 "$BUILD/bench/bench_upload" --port "$DEVICE_PORT" --root "$DEVICE_ROOT" \
    --sizes 8,64 --reps 11 --out "$RUN_DIR/upload.txt" >"$RUN_DIR/upload.stdout" || rc=$?
  ((rc == 0)) || fail upload "bench_upload failed (exit status $rc)"
  stop_device
}

section_upgrade() {
  need_root upgrade || return 0
  log "one full upgrade (about a minute)"
  # The simulator's defaults: a slow flash, a second for kftpd to come back
  # after a restart, three seconds off during a reboot.
  start_device --generation rx350 --flash-speed 1 --restart-outage 1 --reboot-outage 3 || {
    fail upgrade "the simulated device did not start"
    return 0
  }
  local rc=0
  "${XVFB[@]}" timeout -k 10 420 "$BUILD/bench/bench_upgrade" --port "$DEVICE_PORT" \
    --log "$DEVICE_LOG" --generation rx350 \
    --knobs "flash-speed 1 MB/s, restart-outage 1 s, reboot-outage 3 s" \
    --out "$RUN_DIR/upgrade.txt" >"$RUN_DIR/upgrade.stdout" 2>"$RUN_DIR/upgrade.stderr" || rc=$?
  if ((rc != 0)); then
    fail upgrade "bench_upgrade failed (exit status $rc)"
    grep '^bench_upgrade:' "$RUN_DIR/upgrade.stderr" >&2 || true
  fi
  [[ -f $RUN_DIR/upgrade.txt ]] && cat "$RUN_DIR/upgrade.txt" >&2
  cp "$DEVICE_LOG" "$RUN_DIR/upgrade-device-events.log" 2>/dev/null || true
  stop_device
}

section_cli() {
  need_root cli || return 0
  log "quelvard-cli: one device, 8 at --parallel 4, the same 8 again, alone and with a wedged one, 16 at once, one that drops off"
  local rc=0
  timeout -k 10 1200 bash devicesim/lab.sh run 17 -- /usr/bin/python3 bench/cli_bench.py \
    --cli "$BUILD/cli/quelvard-cli" --out "$RUN_DIR/cli.txt" \
    >"$RUN_DIR/cli.stdout" 2>"$RUN_DIR/cli.stderr" || rc=$?
  if ((rc != 0)); then
    fail cli "cli_bench failed (exit status $rc)"
    grep '^cli_bench:' "$RUN_DIR/cli.stderr" >&2 || true
  fi
  [[ -f $RUN_DIR/cli.txt ]] && cat "$RUN_DIR/cli.txt" >&2
  return 0
}

section_crowd() {
  need_root crowd || return 0
  log "quelvard-cli against 217 light devices: one alone, 16 at 16-way, 200 at --parallel 64, the same 200 again"
  local rc=0 crowd=$RUN_DIR/crowd
  mkdir -p "$crowd"
  QV_LAB_LIGHT_ARGS="--generation rx350 --flash-speed 2 --restart-outage 1 --reboot-outage 3" \
    timeout -k 10 1500 bash devicesim/lab.sh run --crowd 217 --light-crowd "$crowd" 0 -- \
    /usr/bin/python3 bench/crowd_bench.py --cli "$BUILD/cli/quelvard-cli" --out "$RUN_DIR/crowd.txt" \
    >"$RUN_DIR/crowd.stdout" 2>"$RUN_DIR/crowd.stderr" || rc=$?
  if ((rc != 0)); then
    fail crowd "crowd_bench failed (exit status $rc)"
    grep '^crowd_bench:' "$RUN_DIR/crowd.stderr" >&2 || true
  fi
  [[ -f $RUN_DIR/crowd.txt ]] && cat "$RUN_DIR/crowd.txt" >&2
  return 0
}

section_discovery() {
  need_root discovery || return 0
  log "discovery in a lab of 50 devices and a crowd of 250 addresses"
  "${XVFB[@]}" timeout -k 10 300 bash devicesim/lab.sh run --crowd 250 50 -- \
    "$BUILD/bench/bench_discovery" --responder "$ROOT/devicesim/responder.py" \
    --counts 1,10,50,250 --reps 3 --out "$RUN_DIR/discovery.txt" >"$RUN_DIR/discovery.stdout" ||
    fail discovery "bench_discovery failed"
}

section_startup() {
  log "start-up"
  "${XVFB[@]}" timeout -k 10 240 "$BUILD/bench/bench_startup" --tool "$BUILD/app/quelvard" \
    --runs 7 --out "$RUN_DIR/startup.txt" ||
    fail startup "bench_startup failed"
}

# Times one cmake --build of the targets in $1; prints seconds.
timed_build() {
  local dir=$1
  shift
  local start
  start=$(now)
  if timeout -k 10 400 cmake --build "$dir" -j "$JOBS" --target "$@" \
    >>"$RUN_DIR/clean-build.log" 2>&1; then
    elapsed "$start" "$(now)"
  else
    echo "failed"
  fi
}

section_build() {
  log "clean builds (two, a few minutes)"
  local full=$BUILD/clean-full split=$BUILD/clean-split options
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF)
  rm -rf "$full" "$split"
  local load start configure whole files library rest
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$(now)
  cmake -S . -B "$full" "${options[@]}" >>"$RUN_DIR/clean-build.log" 2>&1
  configure=$(elapsed "$start" "$(now)")
  whole=$(timed_build "$full" quelvard)
  rm -rf "$full"
  cmake -S . -B "$split" "${options[@]}" >>"$RUN_DIR/clean-build.log" 2>&1
  files=$(timed_build "$split" qv_payload_files)
  library=$(timed_build "$split" qv_payload)
  rest=$(timed_build "$split" quelvard)
  rm -rf "$split"
  [[ " $whole $files $library $rest " != *" failed "* ]] || fail build "a clean build failed"
  {
    printf 'Clean build of the tool (target quelvard, RelWithDebInfo, tests off, -j%s;\n' "$JOBS"
    printf 'load average before: %s)\n' "$load"
    printf '  %-52s %8s s\n' "configure" "$configure"
    printf '  %-52s %8s s\n' "build, everything (payloads included)" "$whole"
    printf '  the payload targets timed on their own, in a second clean tree:\n'
    printf '  %-52s %8s s\n' "  qv_payload_files (script CR LF, both packages)" "$files"
    printf '  %-52s %8s s\n' "  qv_payload (embedding them, staging code)" "$library"
    printf '  %-52s %8s s\n' "  the rest of the tool, payload already built" "$rest"
    printf '\n'
  } >"$RUN_DIR/build.txt"
  cat "$RUN_DIR/build.txt" >&2
}

for s in "${SECTIONS[@]}"; do
  "section_$s"
done

# --- report -----------------------------------------------------------------
# The programs' own output (the tool's trace lines, the status texts seen
# during the upgrade, the device's event log) stays for a look afterwards.
rm -rf "$BUILD/bench-logs"
mkdir -p "$BUILD/bench-logs"
cp "$RUN_DIR"/*.stdout "$RUN_DIR"/*.stderr "$RUN_DIR"/*.log "$BUILD/bench-logs/" 2>/dev/null || true
{
  printf 'Quelvard upgrade tool, benchmark of %s (commit %s)\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  printf 'Machine: %s cores (nproc), %s, %s MiB memory, kernel %s\n\n' "$(nproc)" \
    "$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" \
    "$(awk '/^MemTotal/ { printf "%d", $2 / 1024 }' /proc/meminfo)" "$(uname -r)"
  for s in "${SECTIONS[@]}"; do
    [[ -f $RUN_DIR/$s.txt ]] && cat "$RUN_DIR/$s.txt" || printf '%s: no result\n\n' "$s"
  done
  if ((${#FAILED[@]} > 0)); then
    printf 'FAILED measurements (the figures above are incomplete):\n'
    printf '  %s\n' "${FAILED[@]}"
  fi
} >"$BUILD/bench-report.txt"
cat "$BUILD/bench-report.txt"
if ((${#FAILED[@]} > 0)); then
  log "FAILED: ${#FAILED[@]} measurement(s) failed: ${FAILED[*]}"
  exit 1
fi
