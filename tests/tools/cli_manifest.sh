#!/bin/sh
# The manifest of a patch end to end: a damaged or cut patch program refused before any
# write (exit 4), the version check (exit 5), --force, an installation already patched left
# alone and a modified one repaired, a patch without a manifest, versions set by the author,
# apply --dir with and without the uninstall entry, verify, check and list --long.
# usage: cli_manifest.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

# Every file and directory of the prefix, with the content of every file (registry included).
snapshot() { (cd "$prefix" && find . | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
# Offset of the first occurrence of a byte string (given as Python bytes) in a file.
offset() { python3 -c "import sys; print(open(sys.argv[1],'rb').read().index($2))" "$1"; }
flip() { python3 -c "
import sys
p, at = sys.argv[1], int(sys.argv[2])
b = bytearray(open(p, 'rb').read()); b[at] ^= 0x5A; open(p, 'wb').write(b)" "$1" "$2"; }

mkdir -p "$work/payload/data"
printf 'new a, longer than the old one' >"$work/payload/a.dat"
printf 'brand new' >"$work/payload/n.dat"
head -c 5000 /dev/zero | tr '\0' 'c' >"$work/payload/data/c.dat"
expect 0 "$tool" pack "$work/payload" -o "$work/raw.arc"
expect 0 "$tool" pack "$work/payload" -o "$work/enc.arc" --encode qrisa-n
expect 0 "$tool" mkpe "$work/raw.arc" -o "$work/raw.exe" --from-version 1.00
expect 0 "$tool" mkpe "$work/enc.arc" -o "$work/enc.exe" --from-version 1.00
expect 0 "$tool" mkpe "$work/raw.arc" -o "$work/old.exe" --no-manifest

key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
# new_prefix [with-entry]: a prefix with the game of version 1.00 in C:\Game.
new_prefix() {
    rm -rf "$work/prefix"
    prefix=$work/prefix
    game=$prefix/drive_c/Game
    mkdir -p "$prefix/dosdevices" "$game/data"
    ln -s ../drive_c "$prefix/dosdevices/c:"
    printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$prefix/system.reg"
    if [ "${1:-}" = with-entry ]; then
        "$tool" reg set --create "$prefix" "$key" InstallLocation 'C:\Game' >/dev/null
        "$tool" reg set "$prefix" "$key" DisplayVersion 1.00 >/dev/null
    fi
    printf 'old a' >"$game/a.dat"
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="C:\\Game">\r\n\t\t<file path="a.dat"/>\r\n\t</directory>\r\n</setup>\r\n' >"$game/uninst.log"
}
version() { "$tool" reg get "$prefix" "$key" DisplayVersion 2>/dev/null; }

# Damaged patch programs: a byte flipped in a stored entry, an encoded entry, a directory
# and the manifest, and the program cut at positions from the archive's first byte on (a cut
# before it takes the resource directory and reads as no payload at all, exit 3).
new_prefix with-entry
before=$(snapshot)
raw_entry=$(offset "$work/raw.exe" "b'new a, longer'")
enc_entry=$(( $(offset "$work/enc.exe" "b'filedata'") + 16 + 8 ))
directory=$(( $(offset "$work/raw.exe" "b'DirEntry'") + 16 + 4 + 40 ))
man=$(( $(offset "$work/raw.exe" "b'LumiMfst'") + 60 ))
arc=$(offset "$work/raw.exe" "b'Qorin'")
size=$(wc -c <"$work/raw.exe")
cases="raw:$raw_entry enc:$enc_entry raw:$directory raw:$man"
for k in 0 1 3 5 7; do cases="$cases cut:$((arc + (size - arc) * k / 8))"; done
cases="$cases cut:$((man + 1))"
for c in $cases; do
    kind=${c%%:*}
    at=${c#*:}
    if [ "$kind" = cut ]; then
        head -c "$at" "$work/raw.exe" >"$work/bad.exe"
    else
        cp "$work/$kind.exe" "$work/bad.exe"
        flip "$work/bad.exe" "$at"
    fi
    expect 4 "$tool" apply --image "$work/bad.exe" --prefix "$prefix"
    [ "$(cat "$work/out")" = "パッチデータが壊れています。パッチをもう一度ダウンロードしてください。" ] ||
        fail "$c: message: $(cat "$work/out")"
    [ "$(snapshot)" = "$before" ] || fail "$c: a damaged patch changed the prefix"
    expect 4 "$tool" apply --dry-run --image "$work/bad.exe" --prefix "$prefix"
    expect 1 "$tool" verify "$work/bad.exe"
    grep -q "damaged\|fail\|does not match\|cut short" "$work/err" || fail "$c: verify: $(cat "$work/err")"
done

# The intact programs verify; without a manifest, the raw entries are said to be unchecked.
expect 0 "$tool" verify "$work/raw.exe"
expect 0 "$tool" verify "$work/enc.exe"
expect 0 "$tool" verify "$work/old.exe"
grep -q "carries no manifest: its raw entries are unchecked" "$work/err" || fail "verify old: $(cat "$work/err")"

# Wrong versions: one the patch does not apply to, one newer than it installs, none at all
# where the patch names versions. Nothing changes; the message names both versions.
for v in 0.90 2.50; do
    "$tool" reg set "$prefix" "$key" DisplayVersion "$v" >/dev/null
    before=$(snapshot)
    expect 5 "$tool" apply --image "$work/raw.exe" --prefix "$prefix"
    grep -q "（$v）" "$work/out" || fail "wrong version $v: message: $(cat "$work/out")"
    grep -q "1.00" "$work/out" || fail "wrong version $v: expected version not named: $(cat "$work/out")"
    grep -q "$v" "$work/err" || fail "wrong version $v: $(cat "$work/err")"
    [ "$(snapshot)" = "$before" ] || fail "wrong version $v changed the prefix"
    expect 5 "$tool" apply --dry-run --image "$work/raw.exe" --prefix "$prefix"
done
# --force goes on: every file is written and DisplayVersion becomes the patch's.
expect 0 "$tool" apply --force --no-sync --image "$work/enc.exe" --prefix "$prefix"
cmp -s "$game/a.dat" "$work/payload/a.dat" || fail "--force: a.dat not written"
[ "$(version)" = "1.01" ] || fail "--force: DisplayVersion $(version)"

# Applied over 1.00: check then finds exactly the patched version; a second run writes nothing.
new_prefix with-entry
expect 1 "$tool" check --image "$work/raw.exe" --prefix "$prefix"
grep -q "^modified	5	C:\\\\Game\\\\a.dat$" "$work/out" || fail "check before: $(cat "$work/out")"
grep -q "^missing	9	C:\\\\Game\\\\n.dat$" "$work/out" || fail "check before: $(cat "$work/out")"
grep -q "^version	1.00	1.01$" "$work/out" || fail "check before: $(cat "$work/out")"
expect 0 "$tool" apply --no-sync --image "$work/raw.exe" --prefix "$prefix"
[ "$(version)" = "1.01" ] || fail "DisplayVersion after apply: $(version)"
expect 0 "$tool" check --image "$work/raw.exe" --prefix "$prefix"
[ -s "$work/out" ] && fail "check of the patched installation: $(cat "$work/out")"
expect 0 "$tool" check --json --image "$work/raw.exe" --prefix "$prefix"
[ "$(cat "$work/out")" = '{"version": "1.01", "installed": "1.01", "intact": true, "files": []}' ] ||
    fail "check --json: $(cat "$work/out")"
before=$(snapshot)
expect 0 "$tool" apply --image "$work/raw.exe" --prefix "$prefix"
[ "$(cat "$work/out")" = "パッチは既に適用されています。" ] || fail "already patched: $(cat "$work/out")"
grep -q "nothing was written" "$work/err" || fail "already patched: $(cat "$work/err")"
[ "$(snapshot)" = "$before" ] || fail "applying to a patched installation changed it"

# A file changed at the patched version: check names it, apply repairs it.
printf 'changed' >"$game/data/c.dat"
rm "$game/n.dat"
expect 1 "$tool" check --image "$work/raw.exe" --prefix "$prefix"
[ "$(cat "$work/out")" = "$(printf 'modified\t7\tC:\\Game\\data\\c.dat\nmissing\t9\tC:\\Game\\n.dat')" ] ||
    fail "check of a changed installation: $(cat "$work/out")"
expect 1 "$tool" check --json --image "$work/raw.exe" --prefix "$prefix"
grep -q '"intact": false, "files": \[{"state": "modified", "size": 7, "path": "C:\\\\Game\\\\data\\\\c.dat"}, {"state": "missing", "size": 9, "path": "C:\\\\Game\\\\n.dat"}\]}' "$work/out" ||
    fail "check --json of a changed installation: $(cat "$work/out")"
expect 0 "$tool" apply --no-sync --image "$work/raw.exe" --prefix "$prefix"
expect 0 "$tool" check --image "$work/raw.exe" --prefix "$prefix"

# By hand: the SHA-256 that list --long shows is sha256sum's of the installed file.
expect 0 "$tool" list --long "$work/raw.exe"
want=$(sha256sum "$game/data/c.dat" | cut -d' ' -f1)
grep -q "  $want  data\\\\c.dat$" "$work/out" || fail "list --long hash: $(cat "$work/out")"
head -1 "$work/out" | grep -q "  SHA256 " || fail "list --long heading: $(head -1 "$work/out")"

# A patch program of the form before manifests applies as before.
new_prefix with-entry
expect 0 "$tool" apply --no-sync --image "$work/old.exe" --prefix "$prefix"
cmp -s "$game/a.dat" "$work/payload/a.dat" || fail "old form: a.dat not written"
[ "$(version)" = "1.01" ] || fail "old form: DisplayVersion $(version)"
expect 1 "$tool" check --image "$work/old.exe" --prefix "$prefix"
grep -q "carries no manifest" "$work/err" || fail "check old form: $(cat "$work/err")"

# The author's versions: mkpatch --to-version (over a program made before) sets what
# DisplayVersion becomes; a from-version that is not below it is refused.
expect 0 "$tool" mkpatch "$work/payload" -o "$work/v102.exe" --base "$work/old.exe" --to-version 1.02 --from-version 1.01
new_prefix with-entry
expect 5 "$tool" apply --image "$work/v102.exe" --prefix "$prefix"
"$tool" reg set "$prefix" "$key" DisplayVersion 1.01 >/dev/null
expect 0 "$tool" apply --no-sync --image "$work/v102.exe" --prefix "$prefix"
[ "$(version)" = "1.02" ] || fail "--to-version 1.02: DisplayVersion $(version)"
expect 64 "$tool" mkpatch "$work/payload" -o "$work/x.exe" --base "$work/old.exe" --to-version '1 02'
expect 1 "$tool" mkpatch "$work/payload" -o "$work/x.exe" --base "$work/old.exe" --to-version 1.02 --from-version 1.02
[ -e "$work/x.exe" ] && fail "mkpatch with a bad from-version wrote a program"

# apply --dir: a copy without an uninstall entry, named as a Windows path or a host path;
# no entry is made for it. A directory that does not look like the game's needs --force.
new_prefix
expect 0 "$tool" apply --no-sync --dir 'C:\Game' --image "$work/raw.exe" --prefix "$prefix"
cmp -s "$game/a.dat" "$work/payload/a.dat" || fail "--dir: a.dat not written"
grep -q 'n.dat' "$game/uninst.log" || fail "--dir: n.dat not recorded"
grep -q "ルミエルノート" "$prefix/system.reg" && fail "--dir made an uninstall entry"
new_prefix
expect 0 "$tool" apply --no-sync --dir "$game/" --image "$work/raw.exe" --prefix "$prefix"
grep -q 'C:\\Game' "$game/uninst.log" && grep -q 'n.dat' "$game/uninst.log" ||
    fail "--dir host path: the log of C:\\Game not extended: $(cat "$game/uninst.log")"
mkdir -p "$prefix/drive_c/Other/data"
before=$(snapshot)
expect 2 "$tool" apply --dir 'C:\Other' --image "$work/raw.exe" --prefix "$prefix"
grep -q "does not look like the game's installation" "$work/err" || fail "--dir other: $(cat "$work/err")"
[ "$(snapshot)" = "$before" ] || fail "a refused --dir changed the prefix"
expect 2 "$tool" apply --dir "$work" --image "$work/raw.exe" --prefix "$prefix"
grep -q "inside one of the drives" "$work/err" || fail "--dir outside: $(cat "$work/err")"
expect 0 "$tool" apply --no-sync --force --dir 'C:\Other' --image "$work/raw.exe" --prefix "$prefix"
[ -f "$prefix/drive_c/Other/n.dat" ] || fail "--dir --force: n.dat not written"
# With the entry: DisplayVersion is written when the entry names the directory, not else.
new_prefix with-entry
mkdir -p "$prefix/drive_c/Copy"
cp -r "$game/." "$prefix/drive_c/Copy/"
expect 0 "$tool" apply --no-sync --dir 'C:\Copy' --image "$work/raw.exe" --prefix "$prefix"
[ "$(version)" = "1.00" ] || fail "--dir of another copy wrote DisplayVersion $(version)"
expect 0 "$tool" apply --no-sync --dir 'c:\game\' --image "$work/raw.exe" --prefix "$prefix"
[ "$(version)" = "1.01" ] || fail "--dir of the entry's directory: DisplayVersion $(version)"
expect 64 "$tool" apply --dir 'C:\Game' --image "$work/raw.exe"

for c in check mkmanifest; do
    expect 0 "$tool" "$c" --help
    grep -q "^usage: lumipatch $c" "$work/out" || fail "$c --help"
done
finish cli_manifest
