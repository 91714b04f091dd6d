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
if [ -n "${DISPLAY:-}" ] && [ -z "${QV_FORCE_XVFB:-}" ]; then
  ctest --output-on-failure -j 2 "$@"
else
  qv_xvfb ctest --output-on-failure -j 2 "$@"
fi
