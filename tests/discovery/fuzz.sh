#!/usr/bin/env bash
# Builds the libFuzzer target for discovery reply reading with clang
# (fuzzer, address and undefined-behaviour sanitizers) and runs it for a
# bounded time. Exit status non-zero when the fuzzer finds a fault; the
# crashing input is kept in the work directory, whose path is printed.
#   tests/discovery/fuzz.sh [SECONDS]      (default 60)
# FUZZ_DIR chooses the work directory (default: a fresh one under /tmp).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
qv_fuzz_work discovery
work=$QV_FUZZ_WORK
mkdir -p "$work/corpus"

clang++ -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I "$repo" \
  "$repo/tests/discovery/fuzz_parse_reply.cpp" "$repo/discovery/device_record.cpp" \
  -o "$work/fuzz_parse_reply"

# Seeds: kind byte followed by a typical datagram.
printf '\0012.04|AB12|Hall panel|6.15|1' >"$work/corpus/hello"
printf '\001err' >"$work/corpus/err"
printf '\001a|b|c|d|e|f|g\n\r' >"$work/corpus/bars"
printf '\002%023d\001\200' 0 >"$work/corpus/find"

cd "$work"
status=0
./fuzz_parse_reply -max_total_time="$seconds" -max_len=2100 -print_final_stats=1 corpus || status=$?
qv_fuzz_end "$status"
