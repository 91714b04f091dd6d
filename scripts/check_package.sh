#!/usr/bin/env bash
# Builds the Debian package, installs it with apt (which resolves its
# dependencies), starts the installed program under Xvfb, closes its dialog
# as a user would and checks that it exits with status 255.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target quelvard x11_close -j "$(nproc)" >/dev/null
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
DEB=$(ls -t "$BUILD_DIR"/quelvard-upgrader_*.deb | head -n1)
echo "package: $DEB"
dpkg-deb --field "$DEB" Package Version Depends
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$(realpath "$DEB")" >/dev/null
test -x /usr/bin/quelvard
test -f /usr/share/applications/quelvard-upgrader.desktop
test -f /usr/share/icons/hicolor/scalable/apps/quelvard-upgrader.svg

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CLOSE=$(realpath "$BUILD_DIR/tests/x11_close")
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
echo "package check passed"
