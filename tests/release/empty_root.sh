#!/bin/sh
# The release lumipatch on its own: a static, stripped program that starts in a root holding
# nothing but itself and the demo patch and prefix (no shared library, no iconv module), tells
# its version and applies the patch there.
# usage: empty_root.sh LUMIPATCH SOURCE-DIR VERSION
set -u
tool=$1
src=$2
version=$3
. "$src/tests/tools/cli_lib.sh"
. "$src/tests/release/demo_lib.sh"

readelf -lW "$tool" | grep -q 'INTERP' && fail "the program names a dynamic loader"
readelf -dW "$tool" | grep -q 'NEEDED' && fail "the program needs shared libraries: $(readelf -dW "$tool" | grep NEEDED)"
readelf -SW "$tool" | grep -q '\.symtab' && fail "the program is not stripped"

root=$work/root
mkdir -p "$root"
cp "$tool" "$root/lumipatch"
make_demo_patch "$tool" "$src" "$root" || fail "demo patch not made"
make_demo_prefix "$tool" "$src" "$root/prefix" || fail "demo prefix not made"

# chroot as root; otherwise in a user namespace of our own, where we are root. The program
# starts with an empty environment: no HOME, no locale, no WINEPREFIX.
chroot=$(command -v chroot) || { echo "SKIP: no chroot"; exit 77; }
unshare=$(command -v unshare) || unshare=unshare
if [ "$(id -u)" -eq 0 ] && chroot "$root" /lumipatch --version >/dev/null 2>&1; then
    inroot() { env -i "$chroot" "$root" "$@"; }
elif unshare -r chroot "$root" /lumipatch --version >/dev/null 2>&1; then
    inroot() { env -i "$unshare" -r "$chroot" "$root" "$@"; }
else
    echo "SKIP: cannot change the root here (neither chroot nor unshare -r)"
    exit 77
fi

expect 0 inroot /lumipatch --version
grep -Eq "^lumipatch $version \(commit ([0-9a-f]{12}(-modified)?|unknown)\)$" "$work/out" ||
    fail "--version says: $(cat "$work/out")"
expect 0 inroot /lumipatch apply --image /Patch.exe --prefix /prefix
[ "$(cat "$work/out")" = "パッチを適用しました。" ] || fail "apply said: $(cat "$work/out") $(cat "$work/err")"
check_demo_applied "$tool" "$src" "$root/prefix" || fail "the demo patch was not applied in the empty root"
# Names in code page 932 read back through the built-in tables.
expect 0 inroot /lumipatch reg get /prefix "$demo_key" DisplayVersion
[ "$(cat "$work/out")" = "1.01" ] || fail "DisplayVersion: $(cat "$work/out")"
finish empty_root
