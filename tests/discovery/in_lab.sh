#!/usr/bin/env bash
# Runs a test program inside the pc namespace of a fresh lab of N devices
# (devicesim/lab.sh), under its own Xvfb display when --gui is given and no
# display is set. Lab options (--second-card M, --crowd M, ...) go before N.
# Without root there is no lab: the test fails (CI runs as root).
#   in_lab.sh [--gui] [LAB OPTIONS] N PROGRAM [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/../../devicesim/lab.sh

gui=0
if [[ ${1:-} == --gui ]]; then
  gui=1
  shift
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "in_lab.sh: FAILED: the lab's network namespaces need root; run the discovery tests as root" >&2
  exit 1
fi
if ((gui)) && [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$lab" run "$@"
fi
exec bash "$lab" run "$@"
