#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with apt (which resolves its
# dependencies), starts the installed program under Xvfb, closes its dialog
# as a user would and checks that it exits with status 255. Then starts it
# the way the desktop menu does, through the desktop entry's Exec line, in a
# fresh HOME: the tool must work in its per-user folder and leave files
# nowhere else.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target quelvard x11_close -j "$(nproc)" >/dev/null
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
# shellcheck disable=SC2012  # the newest by time; cpack's names hold no blanks
DEB=$(ls -t "$BUILD_DIR"/quelvard-upgrader_*.deb | head -n1)
echo "package: $DEB"
dpkg-deb --field "$DEB" Package Version Depends
# Debian's own checks: no error and no warning.
lint_rc=0
lint=$(lintian --fail-on error,warning "$DEB" 2>&1) || lint_rc=$?
grep -v "running with root privileges" <<<"$lint" || true
[ "$lint_rc" -eq 0 ] || { echo "lintian reports errors or warnings" >&2; exit 1; }
echo "lintian: no errors, no warnings"
export DEBIAN_FRONTEND=noninteractive
# --reinstall: the same version installed earlier (a second run) is replaced
# by this build, so the checks below see what was just built.
apt-get install --reinstall -y -qq "$(realpath "$DEB")" >/dev/null
test -x /usr/bin/quelvard
ENTRY=/usr/share/applications/quelvard-upgrader.desktop
FLEET_ENTRY=/usr/share/applications/quelvard-fleet.desktop
test -f "$ENTRY"
test -f "$FLEET_ENTRY"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ENTRY" "$FLEET_ENTRY"
fi
test -f /usr/share/icons/hicolor/scalable/apps/quelvard-upgrader.svg

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CLOSE=$(realpath "$BUILD_DIR/tests/x11_close")
# shellcheck disable=SC2016  # the inner script expands its own arguments
xvfb-run -a -s "-screen 0 800x600x24 -noreset" bash -c '
  cd "$1"
  /usr/bin/quelvard >/dev/null 2>&1 &
  pid=$!
  if ! "$2" "$pid" "Quelvard 6.15" 30; then
    echo "the installed program showed no dialog" >&2
    kill "$pid"; exit 1
  fi
  rc=0; wait "$pid" || rc=$?
  echo "installed program exit status: $rc"
  [ "$rc" -eq 255 ]
' _ "$WORK" "$CLOSE"

# The menu's start: the Exec line (plain words, no field codes) run from
# another folder with a fresh HOME, once with XDG_DATA_HOME unset (the
# folder is then ~/.local/share/quelvard-upgrader) and once with it set to
# a folder that does not exist yet.
EXEC=$(sed -n 's/^Exec=//p' "$ENTRY")
if [[ -z $EXEC || $EXEC == *%* ]]; then
  echo "unexpected Exec line in $ENTRY: '$EXEC'" >&2
  exit 1
fi
menu_start() {
  local case_dir=$1 data_home=$2 expected=$3
  mkdir -p "$case_dir/home" "$case_dir/elsewhere"
  # shellcheck disable=SC2016  # the inner script expands its own arguments
  xvfb-run -a -s "-screen 0 800x600x24 -noreset" bash -c '
    cd "$1/elsewhere"
    if [ -n "$2" ]; then export XDG_DATA_HOME=$2; else unset XDG_DATA_HOME; fi
    export HOME=$1/home
    $3 >/dev/null 2>&1 &  # unquoted: the Exec line split into its words
    pid=$!
    if ! "$4" "$pid" "Quelvard 6.15" 30; then
      echo "the menu start showed no dialog" >&2
      kill "$pid"; exit 1
    fi
    rc=0; wait "$pid" || rc=$?
    [ "$rc" -eq 255 ] || { echo "menu start: exit status $rc" >&2; exit 1; }
  ' _ "$case_dir" "$data_home" "$EXEC" "$CLOSE"
  local f stray
  for f in fwupgrade2 KESTO_UPGRADE_go reset; do
    if [[ ! -f $expected/$f || -L $expected/$f ]]; then
      echo "menu start: $expected/$f was not made" >&2
      exit 1
    fi
  done
  stray=$(find "$case_dir" -mindepth 1 ! -type d ! -path "$expected/*")
  if [[ -n $stray ]]; then
    echo "menu start: files outside $expected:" >&2
    echo "$stray" >&2
    exit 1
  fi
  echo "menu start: files only in ${expected#"$case_dir"/}"
}
menu_start "$WORK/default" "" "$WORK/default/home/.local/share/quelvard-upgrader"
menu_start "$WORK/xdg" "$WORK/xdg/data" "$WORK/xdg/data/quelvard-upgrader"
echo "package check passed"
