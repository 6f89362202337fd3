#!/bin/sh
# The Debian package end to end: cpack builds it from the build tree; dpkg installs it into a
# root of its own (its own package database: the machine's stays untouched), where lumipatch
# runs from /usr/bin and applies the demo patch; dpkg -r then leaves nothing behind.
# usage: package.sh BUILD-DIR SOURCE-DIR VERSION
set -u
build=$1
src=$2
version=$3
. "$src/tests/tools/cli_lib.sh"
. "$src/tests/release/demo_lib.sh"
command -v dpkg >/dev/null && command -v cpack >/dev/null || { echo "SKIP: no dpkg or cpack"; exit 77; }

expect 0 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
deb=$(ls "$work"/deb/lumipatch_"$version"_*.deb 2>/dev/null)
[ -f "$deb" ] || { fail "no package built: $(cat "$work/out" "$work/err")"; finish package; }

# What the package holds, by path.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/lumipatch /usr/share/man/man1/lumipatch.1.gz /usr/share/man/man1/lumipatch-apply.1.gz \
    /usr/share/bash-completion/completions/lumipatch /usr/share/zsh/vendor-completions/_lumipatch \
    /usr/share/doc/lumipatch/README.md; do
    grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the static package depends on: $(dpkg-deb -f "$deb" Depends)"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_root() { dpkg --force-not-root --force-script-chrootless --root="$root" "$@"; }
expect 0 dpkg_root -i "$deb"
expect 0 dpkg_root -s lumipatch
grep -q '^Status: install ok installed' "$work/out" || fail "not installed: $(cat "$work/out")"

tool=$root/usr/bin/lumipatch
expect 0 "$tool" --version
grep -q "^lumipatch $version (commit " "$work/out" || fail "--version says: $(cat "$work/out")"
mkdir -p "$work/patch"
make_demo_patch "$tool" "$src" "$work/patch" || fail "demo patch not made"
make_demo_prefix "$tool" "$src" "$work/prefix" || fail "demo prefix not made"
expect 0 "$tool" apply --image "$work/patch/Patch.exe" --prefix "$work/prefix"
check_demo_applied "$tool" "$src" "$work/prefix" || fail "the installed lumipatch did not apply the demo patch"

expect 0 dpkg_root -r lumipatch
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "dpkg -r left behind: $left"
expect 1 dpkg_root -s lumipatch  # no longer known
finish package
