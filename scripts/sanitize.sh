#!/usr/bin/env bash
# Builds the test suite with sanitizers and runs the tests that exercise
# the tool's own C++ code (the simulated device's Python tests, the package
# checks and the Ansible rollout's labs gain nothing from it):
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every C++ test
#   build-tsan  ThreadSanitizer: the transfer layer (job threads, abandoning,
#               socket registry), the engine and the dialog's worker thread,
#               and the many-device runs of quelvard-cli and quelvard-fleet.
#               It looks for races, not for threads left at exit: quelvard-cli
#               verify ends at once on a signal (_exit) by design, with its
#               workers still running.
# A sanitizer report fails the test that caused it.
#   usage: sanitize.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

. scripts/lib.sh
xvfb() { qv_xvfb "$@"; }
NOT_CPP='^devicesim\.|^payload\.packages|^payload\.script_on_device|^demo\.whole_tool|^docs\.|^deploy\.'

for kind in "${kinds[@]}"; do
  case $kind in
    asan)
      BUILD_DIR=build-asan bash scripts/build.sh -DQUELVARD_SANITIZE=address,undefined
      (cd build-asan &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        LSAN_OPTIONS=suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0 \
        xvfb ctest --output-on-failure -j 2 -E "$NOT_CPP")
      ;;
    tsan)
      BUILD_DIR=build-tsan bash scripts/build.sh -DQUELVARD_SANITIZE=thread
      (cd build-tsan &&
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0:report_thread_leaks=0:suppressions=$ROOT/tests/sanitizers/tsan.supp \
        xvfb ctest --output-on-failure -j 2 -L 'transfer|engine|dialog|cli|fleet')
      ;;
    *) echo "unknown sanitizer build: $kind" >&2; exit 2 ;;
  esac
done
