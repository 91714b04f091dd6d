#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Tests that open windows share one Xvfb display started here.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
# Two tests per core: most of them wait on devices and timers. The heavy
# ones say so themselves (the Ansible labs two at a time, the eight-device
# labs alone: tests/*/CMakeLists.txt).
jobs=$(( $(nproc) * 2 ))
if [ -n "${DISPLAY:-}" ] && [ -z "${QV_FORCE_XVFB:-}" ]; then
  ctest --output-on-failure -j "$jobs" "$@"
else
  qv_xvfb ctest --output-on-failure -j "$jobs" "$@"
fi
