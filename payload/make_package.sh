#!/bin/sh
# Builds one firmware package: a gzip'd GNU tar of a device root tree.
#
#   make_package.sh [--fill BYTES] OUTPUT SCRIPT TREE...
#
# The TREEs (a common tree, then the generation's overlay) are copied in
# order into a staging root that already has the directories every device
# root has (tmp with mode 1777, var/run); the upgrader SCRIPT is installed
# as bin/fwupgrade2 with LF line ends. --fill adds usr/share/fill/fill.dat,
# BYTES of plain text, so that the package unpacks to as much data as a real
# device image and unpacking on a device takes as long.
#
# Modes are set here and never taken from the checkout: directories 755
# (tmp 1777), regular files 755 when they start with "#!" and 644
# otherwise. The archive is reproducible: sorted names but for etc/version,
# which comes last, one fixed time stamp, owner and group 0 by number, and
# a gzip header without name or time, so two builds from the same trees are
# byte-identical.
set -eu

usage() {
    echo "usage: $0 [--fill BYTES] OUTPUT SCRIPT TREE..." >&2
    exit 2
}

fill=0
if [ "${1:-}" = --fill ]; then
    [ $# -ge 2 ] || usage
    fill=$2
    shift 2
fi
[ $# -ge 3 ] || usage
output=$1
script=$2
shift 2

# Every member gets this time stamp (2024-01-01 00:00:00 UTC).
mtime=1704067200

stage=$(mktemp -d "${output}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT INT TERM
root=$stage/root
mkdir -p "$root/bin" "$root/tmp" "$root/var/run"

for tree in "$@"; do
    cp -R -P "$tree/." "$root/"
done
sed -e 's/\r$//' "$script" > "$root/bin/fwupgrade2"
if [ "$fill" -gt 0 ]; then
    mkdir -p "$root/usr/share/fill"
    seq -f 'firmware fill line %012.0f' 1 $((fill / 32 + 1)) | head -c "$fill" \
        > "$root/usr/share/fill/fill.dat"
fi

find "$root" -type d -exec chmod 755 {} +
chmod 1777 "$root/tmp"
find "$root" -type f -exec sh -c '
    for f; do
        if [ "$(head -c 2 "$f")" = "#!" ]; then chmod 755 "$f"; else chmod 644 "$f"; fi
    done' sh {} +

# etc/version is the last member: a device whose version file names the
# new firmware has had the whole tree written before it.
[ -f "$root/etc/version" ] || { echo "$0: the trees have no etc/version" >&2; exit 1; }

# Top-level names in byte order; tar --sort=name orders everything below.
# The version file is left out here and appended on its own.
members=$(cd "$root" && LC_ALL=C ls -A)
set -- --file="$stage/package.tar" --directory="$root" \
    --format=gnu --blocking-factor=20 --sort=name --mtime=@$mtime \
    --owner=0 --group=0 --numeric-owner --no-acls --no-xattrs --no-selinux
# shellcheck disable=SC2086  # member names are plain words
LC_ALL=C tar --create "$@" --anchored --exclude=etc/version $members
LC_ALL=C tar --append "$@" etc/version
gzip -n -9 -c "$stage/package.tar" > "$stage/package.tar.gz"
mv -f "$stage/package.tar.gz" "$output"
