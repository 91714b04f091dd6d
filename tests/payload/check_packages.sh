#!/bin/bash
# Checks the built firmware packages with the system's gzip and tar:
#   check_packages.sh MAKE_PACKAGE SCRIPT TREE_DIR PACKAGE1 FILL1 PACKAGE2 FILL2
# Each package must be one gzip member (no name, OS Unix) holding a GNU tar
# in 10240-byte records with relative names, owner and group 0, only
# directories, regular files and symbolic links, its members in name order
# but for etc/version, which comes last, its generation's marker and not the
# other one, and an executable bin/fwupgrade2 equal to the script.
# Building the packages again, under another umask, must give the same bytes.
set -u
make_package=$1 script=$2 trees=$3 package1=$4 fill1=$5 package2=$6 fill2=$7

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d /tmp/qv-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT

# gzip header byte N (0-based) in decimal
header_byte() { od -A n -t u1 -j "$2" -N 1 "$1" | tr -d ' '; }

check_package() {
    local pkg=$1 generation=$2 marker=$3 absent=$4
    local name; name=$(basename "$pkg")
    echo "== $name ($generation)"
    [ -s "$pkg" ] || { fail "$name: missing or empty"; return; }

    gzip -t "$pkg" 2>"$work/gzip.err" || fail "$name: gzip -t failed: $(cat "$work/gzip.err")"
    [ -s "$work/gzip.err" ] && fail "$name: gzip -t warned: $(cat "$work/gzip.err")"
    [ "$(header_byte "$pkg" 0) $(header_byte "$pkg" 1) $(header_byte "$pkg" 2)" = "31 139 8" ] ||
        fail "$name: not a deflate gzip member"
    [ "$(header_byte "$pkg" 3)" = 0 ] || fail "$name: header carries name, comment or extra fields"
    [ "$(header_byte "$pkg" 9)" = 3 ] || fail "$name: OS field is not Unix"

    # One member and nothing after it: the length in the (last) trailer and the
    # compressed size that gzip -l reports account for the whole file and
    # for every decompressed byte.
    gzip -dc "$pkg" > "$work/$name.tar"
    local tar_size; tar_size=$(stat -c %s "$work/$name.tar")
    read -r compressed uncompressed _ < <(gzip -l "$pkg" | sed -n 2p)
    [ "$compressed" = "$(stat -c %s "$pkg")" ] || fail "$name: gzip -l compressed $compressed != file size"
    [ "$uncompressed" = "$tar_size" ] || fail "$name: trailer length $uncompressed != $tar_size decompressed bytes"

    # GNU tar: "ustar  \0" magic in the first header, 10240-byte records,
    # ending in zero blocks.
    [ "$(dd if="$work/$name.tar" bs=1 skip=257 count=8 2>/dev/null | od -A n -t x1 | tr -d ' ')" = 7573746172202000 ] ||
        fail "$name: no GNU tar magic"
    [ $((tar_size % 10240)) = 0 ] || fail "$name: $tar_size bytes is not whole 10240-byte records"
    [ "$(tail -c 1024 "$work/$name.tar" | tr -d '\0' | wc -c)" = 0 ] || fail "$name: no closing zero blocks"

    LC_ALL=C tar --list -v --numeric-owner -f "$work/$name.tar" > "$work/$name.list" ||
        fail "$name: tar cannot list it"
    tar --list -f "$work/$name.tar" > "$work/$name.names"
    grep -E '^(/|\./)' "$work/$name.names" && fail "$name: member names that are not relative"
    awk '$2 != "0/0" { print; bad = 1 } END { exit bad }' "$work/$name.list" ||
        fail "$name: members not owned by 0/0"
    awk 'substr($1, 1, 1) !~ /[-dl]/ { print; bad = 1 } END { exit bad }' "$work/$name.list" ||
        fail "$name: members other than directories, files and symbolic links"

    # etc/version comes last, so that a device showing the new version has
    # had every other file written; the rest in tar's name order (each
    # directory's entries in byte order, a directory before its contents).
    [ "$(tail -n 1 "$work/$name.names")" = etc/version ] ||
        fail "$name: the last member is $(tail -n 1 "$work/$name.names"), not etc/version"
    [ "$(grep -cx 'etc/version' "$work/$name.names")" = 1 ] || fail "$name: etc/version more than once"
    sed '$d' "$work/$name.names" | tr '/' '\001' | LC_ALL=C sort -c 2>/dev/null ||
        fail "$name: the members before etc/version are not in name order"
    grep -qx "etc/$marker" "$work/$name.names" || fail "$name: no etc/$marker"
    grep -qx "etc/$absent" "$work/$name.names" && fail "$name: has etc/$absent"
    grep -E '^-rwxr-xr-x 0/0 .* bin/fwupgrade2$' "$work/$name.list" >/dev/null ||
        fail "$name: bin/fwupgrade2 missing or not mode 755"
    tar -xOf "$work/$name.tar" bin/fwupgrade2 | cmp -s - "$script" ||
        fail "$name: bin/fwupgrade2 is not the upgrader script with LF line ends"
    tar -xOf "$work/$name.tar" etc/kftpd.conf > "$work/$name.conf"
    grep -qx 'on-store /tmp/KESTO_UPGRADE_go /bin/fwupgrade2' "$work/$name.conf" ||
        fail "$name: etc/kftpd.conf does not run /bin/fwupgrade2 on the trigger"
    grep -qx 'on-store /tmp/reset /sbin/kreset' "$work/$name.conf" ||
        fail "$name: etc/kftpd.conf does not run /sbin/kreset on the reset request"
}

check_package "$package1" RX210 ethers KESTO_ZB4410
check_package "$package2" RX350 KESTO_ZB4410 ethers

# Two more builds with the build's own step, the second under a umask that
# would strip group and other bits from a checkout: same bytes every time.
echo "== reproducible"
for gen in rx210:"$fill1":"$package1" rx350:"$fill2":"$package2"; do
    tree=${gen%%:*} fill=${gen#*:} fill=${fill%%:*} built=${gen#*:*:}
    mkdir -p "$work/a" "$work/b"
    sh "$make_package" --fill "$fill" "$work/a/$tree.tar.gz" "$script" "$trees/common" "$trees/$tree" ||
        fail "$tree: first rebuild failed"
    (umask 077 && sh "$make_package" --fill "$fill" "$work/b/$tree.tar.gz" "$script" "$trees/common" "$trees/$tree") ||
        fail "$tree: second rebuild failed"
    cmp "$work/a/$tree.tar.gz" "$work/b/$tree.tar.gz" || fail "$tree: two builds differ"
    cmp "$work/a/$tree.tar.gz" "$built" || fail "$tree: rebuild differs from the built package"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
