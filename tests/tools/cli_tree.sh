#!/bin/sh
# lumipatch apply of a patch made by mkpatch --from: the installation becomes the new tree byte
# for byte (a changed file rebuilt from its delta, new directories made, removed files and the
# directories they empty gone, uninst.log listing the new files), the dry run says so first; a
# base file the player changed is the wrong version (exit 5, nothing changed) unless the patch
# carries the file whole too.
# usage: cli_tree.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

# A build whose mkpatch cannot make a patch from two trees yet has nothing to check here.
if ! "$tool" mkpatch --help 2>&1 | grep -q -- '--from OLD_DIR'; then
    echo "cli_tree: this lumipatch's mkpatch has no --from; skipped"
    exit 77
fi

snapshot() { (cd "$prefix" && find . | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
# The installation's files and directories without its install log.
tree_of() { (cd "$1" && find . ! -name uninst.log | LC_ALL=C sort && find . -type f ! -name uninst.log -exec sha256sum {} + | LC_ALL=C sort); }

mkdir -p "$work/old/data" "$work/old/gone/sub" "$work/new/data" "$work/new/fresh/sub"
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
r = random.Random(7)
old = bytes(r.getrandbits(8) for _ in range(300000))
new = bytearray(old)
new[1000:1010] = b'CHANGED!!!'
new[200000:200000] = b'a few bytes inserted'
open(work + '/old/big.dat', 'wb').write(old)
open(work + '/new/big.dat', 'wb').write(bytes(new))
PY
printf 'kept' >"$work/old/keep.dat"
cp "$work/old/keep.dat" "$work/new/keep.dat"
printf 'r' >"$work/old/data/r.dat"
printf 'x' >"$work/old/gone/sub/x.dat"
printf 'g' >"$work/old/gone.dat"
: >"$work/new/empty.dat"
printf 'd' >"$work/new/data/d.dat"
printf 'n' >"$work/new/fresh/sub/n.dat"
mkdir -p "$work/base-tree"
printf 'b' >"$work/base-tree/b"
expect 0 "$tool" pack "$work/base-tree" -o "$work/base.arc"
expect 0 "$tool" mkpe "$work/base.arc" -o "$work/base.exe"
expect 0 "$tool" mkpatch --from "$work/old" "$work/new" -o "$work/delta.exe" --base "$work/base.exe" --from-version 1.00
expect 0 "$tool" mkpatch --from "$work/old" "$work/new" -o "$work/whole.exe" --base "$work/base.exe" --from-version 1.00 --whole

key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
# install: a prefix with the old tree, its log and the uninstall entry at 1.00.
install() {
    prefix=$work/prefix
    rm -rf "$prefix"
    mkdir -p "$prefix/dosdevices" "$prefix/drive_c"
    ln -s ../drive_c "$prefix/dosdevices/c:"
    cp -r "$work/old" "$prefix/drive_c/Game"
    printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$prefix/system.reg"
    expect 0 "$tool" reg set --create "$prefix" "$key" InstallLocation 'C:\Game'
    expect 0 "$tool" reg set "$prefix" "$key" DisplayVersion 1.00
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="C:\\Game">\r\n\t\t<file path="big.dat"/>\r\n\t\t<file path="keep.dat"/>\r\n\t\t<file path="gone.dat"/>\r\n\t</directory>\r\n</setup>\r\n' \
        >"$prefix/drive_c/Game/uninst.log"
    game=$prefix/drive_c/Game
}

install
expect 0 "$tool" apply --dry-run --prefix "$prefix" --image "$work/delta.exe"
tab=$(printf '\t')
for line in "mkdir${tab}-${tab}C:\\Game\\fresh${tab}-" "mkdir${tab}-${tab}C:\\Game\\fresh\\sub${tab}-" \
    "remove${tab}-${tab}C:\\Game\\gone.dat${tab}C:\\Game\\uninst.log" "remove${tab}-${tab}C:\\Game\\gone\\sub\\x.dat${tab}-" \
    "new${tab}1${tab}C:\\Game\\fresh\\sub\\n.dat${tab}C:\\Game\\uninst.log"; do
    grep -qxF "$line" "$work/out" || fail "dry run lacks: $line: $(cat "$work/out")"
done
expect 0 "$tool" apply --dry-run --json --prefix "$prefix" --image "$work/delta.exe"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d["directories"] == ["C:\\Game\\fresh", "C:\\Game\\fresh\\sub"] and len(d["removals"]) == 3 else 1)' "$work/out" ||
    fail "dry run --json: $(cat "$work/out")"
before=$(snapshot)
expect 0 "$tool" apply --prefix "$prefix" --image "$work/delta.exe"
[ "$(tree_of "$game")" = "$(tree_of "$work/new")" ] || fail "the installation is not the new tree: $(diff -r "$work/new" "$game")"
python3 - "$game/uninst.log" <<'PY' || fail "uninst.log does not list exactly the new files: $(cat "$game/uninst.log")"
import sys, xml.etree.ElementTree as ET
files = set()
def walk(node, path):
    for c in node:
        p = c.get('path', '')
        if c.tag == 'file':
            files.add(path + '\\' + p)
        elif c.tag == 'directory':
            walk(c, p if not path else path + '\\' + p)
walk(ET.parse(sys.argv[1]).getroot(), '')
want = {'C:\\Game\\' + f for f in ['big.dat', 'keep.dat', 'fresh\\sub\\n.dat', 'empty.dat']}
sys.exit(0 if files == want else 1)
PY
grep -q 'file(s) that the new version no longer has were removed' "$work/err" || fail "no word of the removals: $(cat "$work/err")"

# The player changed the file the delta applies to: refused, nothing changed; the patch that
# carries it whole too applies.
install
printf 'changed' >>"$game/big.dat"
before=$(snapshot)
expect 5 "$tool" apply --prefix "$prefix" --image "$work/delta.exe"
grep -q 'big.dat' "$work/out" || fail "the wrong-version message does not name the file: $(cat "$work/out")"
[ "$(snapshot)" = "$before" ] || fail "a refused patch changed the prefix"
expect 0 "$tool" apply --prefix "$prefix" --image "$work/whole.exe"
cmp -s "$game/big.dat" "$work/new/big.dat" || fail "the whole copy was not installed"
finish cli_tree
