#!/usr/bin/env bash
# Network lab for discovery tests: one "pc" namespace and N device
# namespaces, joined by a bridge that lives in a namespace of its own.
# Everything exists only inside these namespaces: private addresses, no
# default route, nothing in the host's own namespace.
#
#   PREFIX-pc   eth0 10.213.0.1/24, plus a route for 255.255.255.255 on eth0
#               (without it a broadcast send fails: "Network is unreachable")
#   PREFIX-br   bridge br0 with one veth port per namespace
#   PREFIX-dI   eth0 10.213.0.(10+I)/24, for I = 1..N (N <= 200)
#
# Usage (as root):
#   lab.sh up PREFIX N         make the lab
#   lab.sh down PREFIX         remove every namespace named PREFIX-*
#   lab.sh run N [--] CMD...   make a lab named qv<PID>, run CMD inside its
#                              pc namespace, remove the lab however CMD ends
#                              (exit status: CMD's)
# CMD sees QV_LAB_PREFIX, QV_LAB_DEVICES (N) and QV_LAB_PC_ADDRESS; device I
# is namespace "$QV_LAB_PREFIX-dI" at 10.213.0.(10+I). The environment
# (DISPLAY, XAUTHORITY, ...) is kept; an X server's socket in /tmp/.X11-unix
# stays reachable because only the network namespace changes.
set -euo pipefail

readonly SUBNET=10.213.0
readonly PC_ADDRESS=$SUBNET.1

die() {
  echo "lab.sh: $*" >&2
  exit 2
}

device_address() { echo "$SUBNET.$((10 + $1))"; }

lab_up() {
  local prefix=$1 count=$2
  [[ $count =~ ^[0-9]+$ ]] && ((count <= 200)) || die "device count must be 0..200"
  local br=$prefix-br pc=$prefix-pc
  ip netns add "$br"
  ip -n "$br" link add br0 type bridge
  ip -n "$br" link set br0 up

  ip netns add "$pc"
  ip -n "$br" link add pc type veth peer name eth0 netns "$pc"
  ip -n "$br" link set pc master br0 up
  ip -n "$pc" -batch - <<EOF
link set lo up
addr add $PC_ADDRESS/24 broadcast + dev eth0
link set eth0 up
route add 255.255.255.255/32 dev eth0
EOF

  local i dev
  for ((i = 1; i <= count; i++)); do
    dev=$prefix-d$i
    ip netns add "$dev"
    ip -n "$br" link add "d$i" type veth peer name eth0 netns "$dev"
    ip -n "$br" link set "d$i" master br0 up
    ip -n "$dev" -batch - <<EOF
link set lo up
addr add $(device_address "$i")/24 broadcast + dev eth0
link set eth0 up
EOF
  done
}

lab_down() {
  local prefix=$1 name
  [[ -n $prefix ]] || die "empty prefix"
  for name in $(ip netns list | awk '{print $1}'); do
    if [[ $name == "$prefix"-* ]]; then
      ip netns del "$name" 2>/dev/null || true
    fi
  done
}

lab_run() {
  local count=$1
  shift
  [[ ${1:-} == -- ]] && shift
  (($# > 0)) || die "run: no command"
  RUN_PREFIX=qv$$
  trap 'lab_down "$RUN_PREFIX"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  lab_up "$RUN_PREFIX" "$count"
  local status=0
  ip netns exec "$RUN_PREFIX-pc" env QV_LAB_PREFIX="$RUN_PREFIX" QV_LAB_DEVICES="$count" \
    QV_LAB_PC_ADDRESS="$PC_ADDRESS" "$@" || status=$?
  return "$status"
}

case ${1:-} in
  up)
    (($# == 3)) || die "usage: lab.sh up PREFIX N"
    lab_up "$2" "$3"
    ;;
  down)
    (($# == 2)) || die "usage: lab.sh down PREFIX"
    lab_down "$2"
    ;;
  run)
    (($# >= 3)) || die "usage: lab.sh run N [--] CMD..."
    shift
    lab_run "$@"
    ;;
  *)
    sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
