#!/usr/bin/env bash
# quelvard-cli search inside the pc namespace of a discovery lab (run by
# tests/discovery/in_lab.sh): every device answers, once each, on stdout
# as tab-separated lines with the card it answered on; the discovery
# library's trace reaches neither stdout nor stderr, which holds only the
# program's own lines. With no device answering, exit status 1.
#   search_in_lab.sh CLI RESPONDER
set -euo pipefail
CLI=$1; RESPONDER=$2
fail() { echo "FAIL: $*"; exit 1; }
[[ -n ${QV_LAB_PREFIX:-} ]] || fail "not inside a lab"

# Nothing answers yet.
rc=0; out=$("$CLI" search --seconds 1 2>/tmp/qv-search-err.$$) || rc=$?
err=$(cat /tmp/qv-search-err.$$); rm -f /tmp/qv-search-err.$$
[[ $rc -eq 1 && -z $out ]] || fail "empty network: status $rc, output '$out'"
# Its last line once stood after the trace's "ip.list null".
[[ $(wc -l <<<"$err") -eq 2 && $(tail -n 1 <<<"$err") == "quelvard-cli: no device answered" ]] ||
  fail "empty network: stderr is not the program's two lines: $err"

resp_out=$(mktemp)
names=
for ((i = 1; i <= QV_LAB_DEVICES; i++)); do names+="${names:+,}$QV_LAB_PREFIX-d$i"; done
/usr/bin/python3 "$RESPONDER" --lifetime 60 --netns "$names" >"$resp_out" &
responder=$!
trap 'kill $responder 2>/dev/null || true; wait $responder 2>/dev/null || true; rm -f "$resp_out"' EXIT
for _ in $(seq 1 100); do grep -q READY "$resp_out" && break; sleep 0.1; done
grep -q READY "$resp_out" || fail "the responder did not start"

rc=0; out=$("$CLI" search 2>/tmp/qv-search-err.$$) || rc=$?
trace=$(cat /tmp/qv-search-err.$$); rm -f /tmp/qv-search-err.$$
echo "$out"
[[ $rc -eq 0 ]] || fail "status $rc"
[[ $(wc -l <<<"$out") -eq $QV_LAB_DEVICES ]] || fail "expected $QV_LAB_DEVICES lines"
for ((i = 1; i <= QV_LAB_DEVICES; i++)); do
  address=10.213.0.$((10 + i))
  line=$(grep -P "^\Q$address\E\t" <<<"$out") || fail "$address not listed"
  [[ $(awk -F'\t' '{print NF}' <<<"$line") -eq 6 ]] || fail "$address: not six fields: $line"
  [[ $(awk -F'\t' '{print $6}' <<<"$line") == eth0 ]] || fail "$address: card is not eth0: $line"
  [[ $(awk -F'\t' '{print $2}' <<<"$line") == Kest/G* ]] || fail "$address: no version: $line"
done
if grep -q "received message\|select:\|listener:\|ip\.list" <<<"$out$trace"; then
  fail "the search's trace was printed: $trace"
fi
[[ $trace == "quelvard-cli: searching on eth0 ("* && $(wc -l <<<"$trace") -eq 1 ]] ||
  fail "stderr is not the one 'searching on' line: $trace"
# --quiet leaves even that out.
rc=0; quiet=$("$CLI" search --quiet 2>&1 >/dev/null) || rc=$?
[[ $rc -eq 0 && -z $quiet ]] || fail "--quiet: status $rc, stderr '$quiet'"
echo "search in lab: $QV_LAB_DEVICES devices listed"
