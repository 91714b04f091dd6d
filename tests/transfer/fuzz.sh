#!/usr/bin/env bash
# Builds the libFuzzer target for the FTP client side (a server in the
# fuzzer plays the device from the fuzzed bytes; one FtpJobThread job talks
# to it) with clang and the fuzzer, address and undefined-behaviour
# sanitizers, linked with the transfer layer's --wrap options, and runs it
# for a bounded time in a network namespace of its own (only loopback) when
# the system allows one. Exit status non-zero when the fuzzer finds a fault;
# the crashing input is kept in the work directory, whose path is printed.
#   tests/transfer/fuzz.sh [SECONDS]      (default 60)
#   tests/transfer/fuzz.sh --seeds        each seed conversation once
# FUZZ_DIR chooses the work directory (default: a fresh one under /tmp).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
qv_fuzz_work ftp
work=$QV_FUZZ_WORK
mkdir -p "$work/corpus" "$work/seeds" "$work/gen" "$work/run"

# The settings library wants its generated defaults; test values here.
sed -e 's/@QUELVARD_FACTORY_ADDRESS@/127.0.0.1/' -e 's/@QUELVARD_FACTORY_PASSWORD@/fuzz-factory-pw/' \
  "$repo/settings/settings_defaults.h.in" >"$work/gen/settings_defaults.h"
# The calls the transfer layer wraps, as its CMakeLists.txt lists them.
wrapped=$(sed -n 's/^set(_qv_wrapped \(.*\))$/\1/p' "$repo/transfer/CMakeLists.txt")
[[ -n $wrapped ]] || { echo "fuzz.sh: no wrapped calls found in transfer/CMakeLists.txt" >&2; exit 2; }
link=("-Wl,--undefined=__wrap_socket")
for call in $wrapped; do link+=("-Wl,--wrap=$call"); done

# shellcheck disable=SC2046
clang++ -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I "$repo" -I "$work/gen" $(wx-config --cxxflags base) \
  "$repo/tests/transfer/fuzz_ftp_client.cpp" "$repo/transfer/ftp_job_thread.cpp" \
  "$repo/transfer/ftp_conventions.cpp" "$repo/transfer/socket_limits.cpp" \
  "$repo/transfer/ftp_text.cpp" "$repo/settings/settings.cpp" \
  "${link[@]}" /usr/lib/x86_64-linux-gnu/libftp.a $(wx-config --libs base) -pthread \
  -o "$work/fuzz_ftp_client"

# Seeds: the job byte (0 search, 1 read, 2 upload to /tmp, 3 upload to
# /bin, 4 delete), then the greeting and the replies, 0xFF between them
# (the format and its steps: the top of fuzz_ftp_client.cpp).
seed() {
  local name=$1 job=$2 first=$3
  shift 3
  {
    printf '%b%b' "$job" "$first"
    for piece; do printf '\377%b' "$piece"; done
  } >"$work/seeds/$name"
}
login=('331 Password required\r\n' '230 Logged in\r\n')
seed search-found '\000' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' '200 Type I\r\n' \
  '227 Entering Passive Mode \376A.\r\n' '150 Listing\r\n' 'bin\r\nKESTO_ZB4410\r\nversion\r\n' \
  '226 Transfer complete\r\n'
seed login-refused '\000' '220 ready\r\n' '331 Password required\r\n' '530 Login incorrect\r\n' \
  '331 Password required\r\n' '530 Login incorrect\r\n'
seed read-missing '\001' '220 ready\r\n' "${login[@]}" '200 Type I\r\n' \
  '227 Entering Passive Mode \376A\r\n' '550 /etc/version: No such file\r\n'
seed read-multiline-greeting '\001' '220-Welcome\r\n220-to the panel\r\n220 ready\r\n' "${login[@]}" \
  '200 Type I\r\n' '227 Entering Passive Mode\r\n' '150 Opening\r\n' '6.15.2\n' '226 Done\r\n'
seed upload-tmp '\002' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' '200 Type I\r\n' \
  '227 Passive \376A\r\n' '150 Ok to send\r\n' '' '226 Stored\r\n'
seed upload-bin '\003' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' '200 Type I\r\n' \
  '227 Passive \376A\r\n' '150 Ok to send\r\n' '' '226 Stored\r\n' '200 SITE CHMOD ok\r\n'
seed delete '\004' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' '250 Deleted\r\n'
# Lines that overran ftplib's line buffers before the transfer layer
# refused them: a greeting of 1024 bytes without its line end, then more;
# a listing line of 8192 bytes, then more.
seed reply-line-1024 '\000' '220 \376R?xxxxxxxxxxxxx\376P\376R\014y\r\n'
seed listing-line-8k '\000' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' '200 Type I\r\n' \
  '227 Entering Passive Mode \376A.\r\n' '150 Listing\r\n' '\376R\376z\376R\376z\376R\004z\376P\376R\020q' \
  '226 Transfer complete\r\n'
# The listing line whose first 1024 bytes, read alone, crashed the tool
# inside ftplib's line reader: 1024 bytes, a pause, the rest.
seed listing-line-cut-at-1024 '\000' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' \
  '200 Type I\r\n' '227 Entering Passive Mode \376A.\r\n' '150 Listing\r\n' \
  'ethers\r\n\376R@x\376W\005yy\r\nKESTO_ZB4410\r\n' '226 Transfer complete\r\n'
# A 9000-byte line between two names: the listing cut there once passed
# for whole, without its last name.
seed listing-long-line-between-names '\000' '220 ready\r\n' "${login[@]}" '250 CWD ok\r\n' \
  '200 Type I\r\n' '227 Entering Passive Mode \376A.\r\n' '150 Listing\r\n' \
  'ethers\r\n\376R\376x\376R\376x\376R6x\376r\010x\r\nKESTO_ZB4410\r\n' '226 Transfer complete\r\n'
# Replies and data in pieces, with pauses the data picks.
seed read-in-pieces '\001' '22\376W\0010 rea\376W\003dy\r\n' '331 Pass\376W\002word required\r\n' \
  '230 Logged in\r\n' '200 Type I\r\n' '227 Entering Passive Mode \376A\r\n' '150 Opening\r\n' \
  '6.1\376W\00055.2\n\376W\001' '226 Do\376W\002ne\r\n'
# A refused TYPE says nothing about the file.
seed read-type-refused '\001' '220 ready\r\n' "${login[@]}" '504 Type not implemented\r\n'

# A namespace with loopback only, where the system allows it; the target
# itself refuses every connect but to its own server.
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net -- sh -c 'ip link set lo up && exec "$@"' isolate)
fi

# The library's reply buffer that FtpClose leaves is suppressed in leak
# reports (transfer/socket_limits.cpp); no need to list it after each run.
export LSAN_OPTIONS=${LSAN_OPTIONS:-print_suppressions=0}
cd "$work/run"
# ftplib keeps each control connection's reply buffer (see above), so every
# run would look like a leak and be run twice for a leak check: leaks are
# checked once, when the fuzzer exits (a leak then fails the run).
# Inputs may be max_len long from the start (the target's own mutations
# lengthen lines, written as runs; libFuzzer then leaves its length control
# off): a conversation with a transfer takes a few hundred bytes.
options=(-dict="$repo/tests/transfer/fuzz_ftp_client.dict" -max_len=2048
         -timeout=30 -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$work/")
status=0
if [[ $seconds == --seeds ]]; then
  "${isolate[@]}" ../fuzz_ftp_client "${options[@]}" -runs=0 ../seeds || status=$?
else
  "${isolate[@]}" ../fuzz_ftp_client "${options[@]}" -max_total_time="$seconds" \
    ../corpus ../seeds || status=$?
fi
qv_fuzz_end "$status"
