#!/usr/bin/env bash
# Runs a lab test of quelvard-cli inside the pc namespace of a fresh lab of
# N devices (devicesim/lab.sh), with Debian's Python. Without root there is
# no lab: the test fails (CI runs as root).
#   in_lab.sh N TEST.py ARGS...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "in_lab.sh: FAILED: the lab's network namespaces need root" >&2
  exit 1
fi
count=$1
shift
exec bash "$here/../../devicesim/lab.sh" run "$count" -- /usr/bin/python3 "$@"
