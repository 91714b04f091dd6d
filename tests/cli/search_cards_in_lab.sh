#!/usr/bin/env bash
# quelvard-cli search on a pc whose cards have no broadcast address, inside
# a lab made with lab.sh --no-brd (run by tests/discovery/in_lab.sh; which
# layouts: tests/cli/CMakeLists.txt). Every device is listed once with its
# card, a line on stderr names the cards and broadcast addresses probed
# before the search listens, --interface limits the probes to the cards
# named, and with no card to search on the program says so and exits 1.
#   search_cards_in_lab.sh CLI RESPONDER
set -euo pipefail
CLI=$1; RESPONDER=$2
fail() { echo "FAIL: $*"; exit 1; }
[[ -n ${QV_LAB_PREFIX:-} && ${QV_LAB_BRD:-} == 0 ]] || fail "not inside a lab made with --no-brd"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  # The firewall case below leaves no rule behind, even when it fails.
  while ip rule del pref 10 2>/dev/null; do :; done
  ip rule show | grep -q '^0:' || ip rule add pref 0 lookup local
  ip rule del pref 100 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A responder serving the namespaces NAMES, its probes logged in LOG.
start_responder() {
  local names=$1 log=$2
  /usr/bin/python3 "$RESPONDER" --lifetime 60 --kinds hello --verbose --netns "$names" \
    >"$log.out" 2>"$log" &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q READY "$log.out" && return 0; sleep 0.1; done
  fail "the responder for $names did not start"
}
probes() { grep -c "got hello probe" "$1" || true; }

# search ARGS...: runs the program; sets rc, out (stdout) and err (stderr).
search() {
  rc=0
  out=$("$CLI" search --seconds 1 "$@" 2>"$work/err") || rc=$?
  err=$(cat "$work/err")
}

# The devices and what a search of all cards must say it probed.
declare -A card_of=()
eth0=$([[ $QV_LAB_BROADCAST_ROUTE == 1 ]] && echo "eth0 (255.255.255.255)" || echo "eth0 (10.213.0.255)")
eth1="eth1 (10.214.0.255)"
all_cards="quelvard-cli: searching on $eth0"
((QV_LAB_SECOND_CARD > 0)) && all_cards+=", $eth1"

if [[ $QV_LAB_PC_PREFIX -le 30 ]]; then
  # Nobody answers yet: what was searched, and that no device answered.
  search
  [[ $rc -eq 1 && -z $out ]] || fail "empty network: status $rc, output '$out'"
  [[ $(head -n 1 <<<"$err") == "$all_cards" ]] || fail "empty network: not '$all_cards': $err"
  [[ $(tail -n 1 <<<"$err") == "quelvard-cli: no device answered" ]] || fail "empty network: $err"
fi

names=
for ((i = 1; i <= QV_LAB_DEVICES; i++)); do
  card_of[10.213.0.$((10 + i))]=eth0
  names+="${names:+,}$QV_LAB_PREFIX-d$i"
done
start_responder "$names" "$work/eth0.log"
if ((QV_LAB_SECOND_CARD > 0)); then
  names=
  for ((i = 1; i <= QV_LAB_SECOND_CARD; i++)); do
    card_of[10.214.0.$((10 + i))]=eth1
    names+="${names:+,}$QV_LAB_PREFIX-e$i"
  done
  start_responder "$names" "$work/eth1.log"
fi

# expect_listed CARD...: stdout lists exactly the devices behind these
# cards, once each, with their card.
expect_listed() {
  local wanted=" $* " address count=0
  for address in "${!card_of[@]}"; do
    [[ $wanted == *" ${card_of[$address]} "* ]] || continue
    count=$((count + 1))
    [[ $(grep -cP "^\Q$address\E\t" <<<"$out") -eq 1 ]] || fail "$address not listed once: $out"
    grep -qP "^\Q$address\E\t.*\t${card_of[$address]}$" <<<"$out" ||
      fail "$address: not on ${card_of[$address]}: $out"
  done
  [[ $(grep -c . <<<"$out") -eq $count ]] || fail "expected $count lines: $out"
}

# expect_no_card REASON [ARGS...]: the search says plainly that it had no
# card to search on, why, and exits 1.
expect_no_card() {
  local reason=$1
  shift
  search "$@"
  [[ $rc -eq 1 && -z $out ]] || fail "no card ($*): status $rc, output '$out'"
  grep -qx "quelvard-cli: no network card to search on: $reason.*check .*" <<<"$err" ||
    fail "no card ($*): no plain message with '$reason': $err"
  if grep -q "searching on" <<<"$err"; then fail "no card ($*): claims to search: $err"; fi
}

if [[ $QV_LAB_PC_PREFIX -ge 31 && $QV_LAB_BROADCAST_ROUTE == 0 ]]; then
  expect_no_card "no card is up with an IPv4 address"
  expect_no_card "eth0 is not up with an IPv4 address" --interface eth0
  [[ $(probes "$work/eth0.log") -eq 0 ]] || fail "a device got a probe"
  echo "search in lab: no card to search on, said plainly"
  exit 0
fi

# Every card.
search
[[ $rc -eq 0 ]] || fail "status $rc: $err"
[[ $(head -n 1 <<<"$err") == "$all_cards" ]] || fail "first stderr line is not '$all_cards': $err"
if grep -q "received message\|select:" <<<"$err"; then fail "the search's trace was printed: $err"; fi
if grep -q "sendto" <<<"$err"; then fail "a send failed: $err"; fi
if ((QV_LAB_SECOND_CARD > 0)); then expect_listed eth0 eth1; else expect_listed eth0; fi

# A card the machine does not have: a usage error, and nothing sent.
before=$(probes "$work/eth0.log")
search --interface eth0 --interface nosuch9
[[ $rc -eq 2 && -z $out ]] || fail "unknown card: status $rc, output '$out'"
grep -qx "quelvard-cli: --interface: no network card named 'nosuch9' (this machine has: .*eth0.*)" \
  <<<"$err" || fail "unknown card: $err"
grep -qx "Try 'quelvard-cli --help'." <<<"$err" || fail "unknown card: no hint: $err"
[[ $(probes "$work/eth0.log") -eq $before ]] || fail "unknown card: a probe was sent"

if ((QV_LAB_SECOND_CARD > 0)); then
  # --interface: only that card's devices get a probe.
  for card in eth0 eth1; do
    other=$([[ $card == eth0 ]] && echo eth1 || echo eth0)
    before=$(probes "$work/$other.log")
    search --interface "$card"
    [[ $rc -eq 0 ]] || fail "--interface $card: status $rc: $err"
    line=$([[ $card == eth0 ]] && echo "$eth0" || echo "$eth1")
    [[ $(head -n 1 <<<"$err") == "quelvard-cli: searching on $line" ]] ||
      fail "--interface $card: $err"
    expect_listed "$card"
    [[ $(probes "$work/$other.log") -eq $before ]] || fail "--interface $card: $other's devices got a probe"
  done

  # Every probe refused (a firewall): said plainly, status 1.
  ip rule add pref 100 lookup local && ip rule del pref 0
  ip rule add pref 10 to 10.214.0.255 prohibit
  search --interface eth1
  [[ $rc -eq 1 && -z $out ]] || fail "refused: status $rc, output '$out'"
  grep -qx "sendto 10.214.0.255 (eth1): Permission denied" <<<"$err" || fail "refused: $err"
  grep -qx "quelvard-cli: no network card to search on: every probe was refused (eth1 (10.214.0.255); see above); .*firewall.*" \
    <<<"$err" || fail "refused: no plain message: $err"
fi
echo "search in lab: every device listed once with its card"
