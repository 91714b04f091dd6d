#!/usr/bin/env bash
# quelvard-cli search inside the pc namespace of a discovery lab of two
# devices (run by tests/discovery/in_lab.sh) whose replies carry line ends,
# terminal sequences and bytes that are not UTF-8, each followed by an
# address that never answered. Standard output must still hold exactly one
# line per device, starting with the address the reply came from, as the
# rollout role reads it (Python's splitlines, then the first word); neither
# output holds a byte of those sequences, only their escapes.
#   search_forged_in_lab.sh CLI RESPONDER
set -euo pipefail
CLI=$1; RESPONDER=$2
fail() { echo "FAIL: $*"; exit 1; }
[[ -n ${QV_LAB_PREFIX:-} && ${QV_LAB_DEVICES:-} -eq 2 ]] || fail "not inside a lab of two devices"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One responder per device: a carriage return, then a vertical tab, a line
# separator and a C1 "next line" (each a line end to Python's splitlines),
# before forged addresses; ESC sequences, a file separator and stray bytes
# in the other fields.
start_responder() {
  local n=$1; shift
  /usr/bin/python3 "$RESPONDER" --lifetime 60 --netns "$QV_LAB_PREFIX-d$n" "$@" >"$work/resp$n" &
  pids+=($!)
}
start_responder 1 --field 'description=hall 1\r10.213.0.99 forged' \
  --field 'version=6.15\e[2J\e[H' --field 'model=\e]0;x\a'
start_responder 2 --field 'description=hall 2\v10.213.0.98 forged\xe2\x80\xa810.0.0.7\xc2\x8510.0.0.8' \
  --field 'panel=\xff\xfe' --field 'model=\x1c10\n'
for n in 1 2; do
  for _ in $(seq 1 100); do grep -q READY "$work/resp$n" && break; sleep 0.1; done
  grep -q READY "$work/resp$n" || fail "responder $n did not start"
done

rc=0; "$CLI" search --seconds 2 >"$work/out" 2>"$work/err" || rc=$?
cat "$work/out"
[[ $rc -eq 0 ]] || fail "status $rc: $(cat "$work/err")"

# Byte by byte, and as the rollout role reads it.
/usr/bin/python3 - "$work/out" "$work/err" <<'PY' || fail "see above"
import sys
out = open(sys.argv[1], "rb").read()
err = open(sys.argv[2], "rb").read()
problems = []
for name, data in (("stdout", out), ("stderr", err)):
    for bad in (b"\r", b"\v", b"\x1b", b"\x1c", b"\x07", b"\xff"):
        if bad in data:
            problems.append("%s holds the byte %r" % (name, bad))
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append("%s is not UTF-8: %s" % (name, e))
        continue
    for bad in ("\x85", "\u2028"):
        if bad in text:
            problems.append("%s holds %r" % (name, bad))
lines = out.decode("utf-8", "replace").splitlines()
# tasks/upgrade.yml: stdout_lines | map('split') | map('first')
targets = [line.split()[0] for line in lines]
if sorted(targets) != ["10.213.0.11", "10.213.0.12"]:
    problems.append("the role would upgrade %s" % targets)
if out.count(b"\n") != 2:
    problems.append("%d lines, not 2" % out.count(b"\n"))
expected = {
    "10.213.0.11": ["10.213.0.11", "Kest/G 6.15\\x1b[2J\\x1b[H", "hall 1\\r10.213.0.99 forged",
                    "\\x1b]0;x\\x07", "2.04", "eth0"],
    "10.213.0.12": ["10.213.0.12", "Kest/G 6.15",
                    "hall 2\\x0b10.213.0.98 forged\\u202810.0.0.7\\u008510.0.0.8", "\\x1c10",
                    "\\xff\\xfe", "eth0"],
}
for line in lines:
    fields = line.split("\t")
    if fields != expected.get(fields[0]):
        problems.append("line %r, expected the fields %r" % (line, expected.get(fields[0])))
# The discovery library's trace, which quotes each reply, is printed nowhere.
if b"received message" in out + err:
    problems.append("the search's trace was printed")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
echo "forged replies: one line per device, each its own address"
