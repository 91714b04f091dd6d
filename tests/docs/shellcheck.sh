#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository: the *.sh files and
# every tracked file whose first line names sh or bash (symbolic links are
# checked once, through their target). A finding fails the test.
#   usage: shellcheck.sh SOURCE_DIR
set -euo pipefail
cd "$1"
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (scripts/setup.sh)"; exit 1; }

# Findings left on purpose in files this check does not change, each with
# its reason (file, then the codes it may keep):
#  - the upgrader script is the devices' contract, carried byte for byte
#    in every firmware package: busybox's echo takes -n, and the PIDs from
#    pidof are meant to split into words; TRY only counts the tries;
#  - the firmware trees' service and init scripts run under busybox sh on
#    the device, where their PID files' names hold no blanks;
#  - lab.sh: pc_brd prints no word or two ("brd ADDRESS"), meant to split,
#    and "test && test || die" dies when either test fails, as meant.
declare -A KEEP=(
  [devicesim/lab.sh]="SC2046,SC2015"
  [payload/script/fwupgrade2]="SC3037,SC2046,SC2006,SC2086,SC2034"
  [payload/tree/common/etc/init.d/kftpd]="SC2086"
  [payload/tree/common/usr/sbin/kservice]="SC2086"
)

scripts=()
while IFS= read -r f; do
  [[ -f $f && ! -L $f ]] || continue
  first=
  [[ $f == *.sh ]] || IFS= read -r first <"$f" || true
  if [[ $f == *.sh || $first =~ ^#!.*[/\ ](ba)?sh([[:space:]]|$) ]]; then
    scripts+=("$f")
  fi
done < <(git ls-files --cached --others --exclude-standard 2>/dev/null || find . -type f ! -path './build*' ! -path './.git/*' -printf '%P\n')

# One run for the scripts with nothing kept, one for each of the others.
status=0
plain=()
for f in "${scripts[@]}"; do
  if [[ -n ${KEEP[$f]:-} ]]; then
    shellcheck -x -P SCRIPTDIR -f gcc --exclude "${KEEP[$f]}" "$f" || status=1
  else
    plain+=("$f")
  fi
done
shellcheck -x -P SCRIPTDIR -f gcc "${plain[@]}" || status=1
echo "shellcheck: ${#scripts[@]} scripts, $([ $status -eq 0 ] && echo clean || echo findings above)"
exit $status
