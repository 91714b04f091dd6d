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
# Options add more cards to the pc:
#   --no-broadcast-route  no route for 255.255.255.255: the pc's only routes
#                         are its subnets (a PC cabled to the devices, no
#                         gateway)
#   --second-card M       pc eth1 10.214.0.1/24 on bridge br1, with M devices
#                         PREFIX-eI at 10.214.0.(10+I) (M <= 200)
#   --down-card           pc eth2 10.215.0.1/24, its link down
#   --crowd M             pc eth3 10.216.0.1/22 on bridge br3, and namespace
#                         PREFIX-crowd with M addresses from 10.216.0.10 on
#                         (M <= 1000), one device per address; it knows the
#                         pc's hardware address, so replies wait for no ARP
#   --no-brd              the pc's cards get their addresses without a
#                         broadcast address, as `ip addr add A/24 dev eth0`
#                         leaves them
#   --pc-prefix P         pc eth0 is 10.213.0.1/P (16 <= P <= 32, default
#                         24); a /31 or /32 gets no broadcast address, so with
#                         --no-broadcast-route the pc has no card to search on
#   --light-crowd DIR     (run only, with --crowd M) one light simulator
#                         (python3 -m devicesim.light) in PREFIX-crowd serves
#                         a device on port 21 of each of the M addresses, its
#                         folders in DIR (left there), its further options
#                         from $QV_LAB_LIGHT_ARGS (split at blanks); CMD
#                         starts once all M listen, the simulator ends with
#                         the lab
#
# Usage (as root):
#   lab.sh up PREFIX N [OPTIONS]         make the lab
#   lab.sh down PREFIX                   remove every namespace named PREFIX-*
#   lab.sh run [OPTIONS] N [--] CMD...   make a lab named qv<PID>, run CMD in
#                                        its pc namespace, remove the lab
#                                        however CMD ends (exit status: CMD's)
# CMD sees QV_LAB_PREFIX, QV_LAB_DEVICES (N), QV_LAB_PC_ADDRESS,
# QV_LAB_BROADCAST_ROUTE (1 or 0), QV_LAB_SECOND_CARD (M or 0),
# QV_LAB_DOWN_CARD (1 or 0), QV_LAB_CROWD (M or 0), QV_LAB_BRD (0 with
# --no-brd, else 1), QV_LAB_PC_PREFIX (P) and, with --light-crowd,
# QV_LAB_LIGHT_ROOT (DIR) and QV_LAB_LIGHT_PID; device I is namespace
# "$QV_LAB_PREFIX-dI" at 10.213.0.(10+I). The environment (DISPLAY,
# XAUTHORITY, ...) is kept; an X server's socket in /tmp/.X11-unix stays
# reachable because only the network namespace changes.
set -euo pipefail

readonly SUBNET=10.213.0
readonly PC_ADDRESS=$SUBNET.1
readonly SECOND_SUBNET=10.214.0
readonly DOWN_SUBNET=10.215.0
readonly CROWD_NET=10.216

BROADCAST_ROUTE=1
SECOND_CARD=0
DOWN_CARD=0
CROWD=0
BRD=1
PC_PREFIX=24
LIGHT_ROOT=
LIGHT_PID=
readonly LIGHT_START_LIMIT=60  # seconds for every light device to listen

die() {
  echo "lab.sh: $*" >&2
  exit 2
}

device_address() { echo "$SUBNET.$((10 + $1))"; }

# What follows a pc card's address of prefix length $1 in `ip addr add`:
# its broadcast address, unless --no-brd or the subnet has none.
pc_brd() {
  if ((BRD && $1 <= 30)); then echo "broadcast +"; fi
}

# Reads the options above into the settings; sets OPTIONS_USED to how many
# arguments they took.
parse_options() {
  OPTIONS_USED=0
  while (($# > 0)); do
    case $1 in
      --no-broadcast-route) BROADCAST_ROUTE=0 ;;
      --down-card) DOWN_CARD=1 ;;
      --no-brd) BRD=0 ;;
      --light-crowd)
        (($# >= 2)) && [[ -n $2 ]] || die "$1 needs a folder"
        LIGHT_ROOT=$2
        shift
        OPTIONS_USED=$((OPTIONS_USED + 1))
        ;;
      --second-card | --crowd | --pc-prefix)
        (($# >= 2)) && [[ $2 =~ ^[0-9]+$ ]] || die "$1 needs a number"
        if [[ $1 == --pc-prefix ]]; then
          (($2 >= 16 && $2 <= 32)) || die "pc prefix must be 16..32"
          PC_PREFIX=$2
        elif [[ $1 == --crowd ]]; then
          (($2 <= 1000)) || die "crowd size must be 0..1000"
          CROWD=$2
        else
          (($2 <= 200)) || die "second card device count must be 0..200"
          SECOND_CARD=$2
        fi
        shift
        OPTIONS_USED=$((OPTIONS_USED + 1))
        ;;
      *) return 0 ;;
    esac
    shift
    OPTIONS_USED=$((OPTIONS_USED + 1))
  done
}

# One device namespace NAME with eth0 at ADDRESS/24, port PORT of bridge BRIDGE.
add_device() {
  local prefix=$1 name=$2 address=$3 port=$4 bridge=$5
  local br=$prefix-br dev=$prefix-$name
  ip netns add "$dev"
  ip -n "$br" link add "$port" type veth peer name eth0 netns "$dev"
  ip -n "$br" link set "$port" master "$bridge" up
  ip -n "$dev" -batch - <<EOF
link set lo up
addr add $address/24 broadcast + dev eth0
link set eth0 up
EOF
}

# A further card of the pc: pc interface CARD on port PORT of bridge BRIDGE.
add_card() {
  local prefix=$1 card=$2 port=$3 bridge=$4
  local br=$prefix-br pc=$prefix-pc
  ip -n "$br" link add "$bridge" type bridge
  ip -n "$br" link set "$bridge" up
  ip -n "$br" link add "$port" type veth peer name "$card" netns "$pc"
  ip -n "$br" link set "$port" master "$bridge" up
}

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
addr add $PC_ADDRESS/$PC_PREFIX $(pc_brd "$PC_PREFIX") dev eth0
link set eth0 up
EOF
  if ((BROADCAST_ROUTE)); then
    ip -n "$pc" route add 255.255.255.255/32 dev eth0
  fi

  local i
  for ((i = 1; i <= count; i++)); do
    add_device "$prefix" "d$i" "$(device_address "$i")" "d$i" br0
  done

  if ((SECOND_CARD > 0)); then
    add_card "$prefix" eth1 pc1 br1
    ip -n "$pc" addr add "$SECOND_SUBNET.1/24" $(pc_brd 24) dev eth1
    ip -n "$pc" link set eth1 up
    for ((i = 1; i <= SECOND_CARD; i++)); do
      add_device "$prefix" "e$i" "$SECOND_SUBNET.$((10 + i))" "e$i" br1
    done
  fi

  if ((DOWN_CARD)); then
    add_card "$prefix" eth2 pc2 br2
    ip -n "$pc" addr add "$DOWN_SUBNET.1/24" $(pc_brd 24) dev eth2
  fi

  if ((CROWD > 0)); then
    local crowd=$prefix-crowd mac
    add_card "$prefix" eth3 pc3 br3
    ip -n "$pc" addr add "$CROWD_NET.0.1/22" $(pc_brd 22) dev eth3
    ip -n "$pc" link set eth3 up
    mac=$(ip -n "$pc" -o link show eth3 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    ip netns add "$crowd"
    ip -n "$br" link add crowd type veth peer name eth0 netns "$crowd"
    ip -n "$br" link set crowd master br3 up
    {
      echo "link set lo up"
      local at
      for ((i = 1; i <= CROWD; i++)); do
        at=$((9 + i))
        echo "addr add $CROWD_NET.$((at / 256)).$((at % 256))/22 broadcast + dev eth0"
      done
      echo "link set eth0 up"
      echo "neigh replace $CROWD_NET.0.1 lladdr $mac dev eth0 nud permanent"
    } | ip -n "$crowd" -batch -
  fi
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

# The light simulator of --light-crowd, in the crowd namespace; returns
# once every device listens (its READY lines), dies when it cannot.
light_start() {
  local prefix=$1 repo args=()
  repo=$(cd "$(dirname "$0")/.." && pwd)
  mkdir -p "$LIGHT_ROOT"
  : >"$LIGHT_ROOT/ready"
  read -r -a args <<<"${QV_LAB_LIGHT_ARGS:-}"
  ip netns exec "$prefix-crowd" env PYTHONPATH="$repo" /usr/bin/python3 -m devicesim.light \
    --root "$LIGHT_ROOT" --addresses "$CROWD_NET.0.10" "$CROWD" --port 21 "${args[@]}" \
    >"$LIGHT_ROOT/ready" 2>"$LIGHT_ROOT/stderr" </dev/null &
  LIGHT_PID=$!
  local waited=0
  while (($(grep -c '^READY ' "$LIGHT_ROOT/ready") < CROWD)); do
    kill -0 "$LIGHT_PID" 2>/dev/null || die "light devices did not start: $(tail -c 300 "$LIGHT_ROOT/stderr")"
    ((waited++ < LIGHT_START_LIMIT * 10)) || die "light devices not listening within ${LIGHT_START_LIMIT}s"
    sleep 0.1
  done
}

light_stop() {
  if [[ -n $LIGHT_PID ]]; then
    kill -TERM "$LIGHT_PID" 2>/dev/null || true
    wait "$LIGHT_PID" 2>/dev/null || true
    LIGHT_PID=
  fi
}

lab_run() {
  parse_options "$@"
  shift "$OPTIONS_USED"
  (($# >= 2)) || die "usage: lab.sh run [OPTIONS] N [--] CMD..."
  local count=$1
  shift
  [[ ${1:-} == -- ]] && shift
  (($# > 0)) || die "run: no command"
  [[ -z $LIGHT_ROOT ]] || ((CROWD > 0)) || die "--light-crowd needs --crowd M"
  RUN_PREFIX=qv$$
  trap 'light_stop; lab_down "$RUN_PREFIX"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  lab_up "$RUN_PREFIX" "$count"
  local light=()
  if [[ -n $LIGHT_ROOT ]]; then
    light_start "$RUN_PREFIX"
    light=(QV_LAB_LIGHT_ROOT="$LIGHT_ROOT" QV_LAB_LIGHT_PID="$LIGHT_PID")
  fi
  local status=0
  ip netns exec "$RUN_PREFIX-pc" env QV_LAB_PREFIX="$RUN_PREFIX" QV_LAB_DEVICES="$count" \
    QV_LAB_PC_ADDRESS="$PC_ADDRESS" QV_LAB_BROADCAST_ROUTE="$BROADCAST_ROUTE" \
    QV_LAB_SECOND_CARD="$SECOND_CARD" QV_LAB_DOWN_CARD="$DOWN_CARD" QV_LAB_CROWD="$CROWD" \
    QV_LAB_BRD="$BRD" QV_LAB_PC_PREFIX="$PC_PREFIX" "${light[@]}" \
    "$@" || status=$?
  return "$status"
}

case ${1:-} in
  up)
    (($# >= 3)) || die "usage: lab.sh up PREFIX N [OPTIONS]"
    parse_options "${@:4}"
    (($# == 3 + OPTIONS_USED)) || die "usage: lab.sh up PREFIX N [OPTIONS]"
    [[ -z $LIGHT_ROOT ]] || die "--light-crowd is for lab.sh run"
    lab_up "$2" "$3"
    ;;
  down)
    (($# == 2)) || die "usage: lab.sh down PREFIX"
    lab_down "$2"
    ;;
  run)
    (($# >= 3)) || die "usage: lab.sh run [OPTIONS] N [--] CMD..."
    shift
    lab_run "$@"
    ;;
  *)
    sed -n '2,49p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
