#!/bin/sh
# lumipatch pack, list and cat end to end: exact listing, contents, errors and exit codes.
# usage: cli_archive.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

src="$work/src"
mkdir -p "$src/empty" "$src/sub" "$src/データ"
printf 'hello\n' >"$src/readme.txt"
printf 'note' >"$src/データ/ノート.txt"
printf 'accent' >"$src/sub/cafXY.txt"
: >"$src/zero"
find "$src" -exec touch -d '2001-02-03 04:05:06 UTC' {} +

expect 0 "$tool" pack "$src" -o "$work/a.qar"
# pack stores only names the patch can install; an archive of another maker may hold a
# UTF-8 name outside code page 932 (attribute 0x01000000): "cafXY" becomes "café" so stored.
at=$(grep -obUa 'cafXY\.txt' "$work/a.qar" | head -n 1 | cut -d: -f1)
[ -n "$at" ] || fail "no cafXY.txt in the archive"
printf 'caf\303\251' | dd of="$work/a.qar" bs=1 seek="$at" conv=notrunc 2>/dev/null
printf '\001' | dd of="$work/a.qar" bs=1 seek=$((at - 4 - 36 + 8 + 3)) conv=notrunc 2>/dev/null
expect 0 "$tool" list "$work/a.qar"
cat >"$work/want" <<'LIST'
00000000 00000010 0 2001-02-03 04:05:06 empty\
00000000 00000000 6 2001-02-03 04:05:06 readme.txt
00000000 00000010 0 2001-02-03 04:05:06 sub\
00000000 01000000 6 2001-02-03 04:05:06 sub\caf?.txt
00000000 00000000 0 2001-02-03 04:05:06 zero
00000000 00000010 0 2001-02-03 04:05:06 データ\
00000000 00000000 4 2001-02-03 04:05:06 データ\ノート.txt
LIST
cmp -s "$work/out" "$work/want" || fail "listing differs: $(diff "$work/want" "$work/out")"

expect 0 "$tool" cat "$work/a.qar" 'README.TXT'
[ "$(cat "$work/out")" = hello ] || fail "cat readme.txt"
expect 0 "$tool" cat "$work/a.qar" 'データ\ノート.txt'
[ "$(cat "$work/out")" = note ] || fail "cat with backslash"
expect 0 "$tool" cat "$work/a.qar" 'SUB/café.txt'
[ "$(cat "$work/out")" = accent ] || fail "cat UTF-8 name"
expect 0 "$tool" cat "$work/a.qar" zero
[ -s "$work/out" ] && fail "cat of an empty entry wrote bytes"

expect 1 "$tool" cat "$work/a.qar" sub/missing
grep -q "^lumipatch: $work/a.qar: sub/missing: " "$work/err" || fail "cat missing: message $(cat "$work/err")"
expect 1 "$tool" cat "$work/a.qar" sub
expect 1 "$tool" cat "$work/a.qar" nodir/x
expect 1 "$tool" list "$work/src/readme.txt"
grep -q "^lumipatch: $work/src/readme.txt: " "$work/err" || fail "list non-archive: message"
expect 1 "$tool" list "$work/none"
expect 64 "$tool" list
expect 64 "$tool" cat "$work/a.qar"
expect 64 "$tool" pack "$src"
for c in list cat pack; do
    expect 0 "$tool" "$c" --help
    grep -q "^usage: lumipatch $c" "$work/out" || fail "$c --help"
done

# Packing into the tree itself leaves the previous archive out of the new one.
cp "$work/a.qar" "$src/self.qar"
expect 0 "$tool" pack "$src" -o "$src/self.qar"
expect 0 "$tool" list "$src/self.qar"
grep -q 'self.qar' "$work/out" && fail "archive packed into itself"

# Names that differ only in ASCII case are refused; nothing is left behind.
mkdir -p "$work/clash/d"
: >"$work/clash/d/Read.Me"
: >"$work/clash/d/READ.me"
expect 1 "$tool" pack "$work/clash" -o "$work/clash.qar"
grep -q 'Read.Me' "$work/err" && grep -q 'READ.me' "$work/err" || fail "clash message: $(cat "$work/err")"
[ -e "$work/clash.qar" ] || [ -e "$work/clash.qar.part" ] && fail "failed pack left a file"

# Names the patch could not install are refused before any output is written, with the
# name in the message: devices (also COM0, CONIN$ and a superscript digit), the install log,
# a name outside code page 932, malformed UTF-8, a final dot, a wildcard, a control byte.
expect 0 "$tool" mkpe "$work/a.qar" -o "$work/base.exe"
n=0
for name in CON com0.txt 'CONIN$' 'COM\302\271' 'conout$.log' uninst.log 'caf\303\251.txt' \
    'a\300\200b.txt' 'bad\377' 'trail.' 'q?' 'tab\tname'; do
    n=$((n + 1))
    dir="$work/hostile$n"
    mkdir -p "$dir/sub"
    : >"$dir/fine.txt"
    shown=$(printf "$name")
    : >"$dir/sub/$shown"
    for cmd in pack mkpatch; do
        rm -f "$work/h.out"
        if [ $cmd = pack ]; then
            expect 1 "$tool" pack "$dir" -o "$work/h.out"
        else
            expect 1 "$tool" mkpatch "$dir" -o "$work/h.out" --base "$work/base.exe"
        fi
        grep -qF "$dir/sub/$shown: the name" "$work/err" || fail "$cmd $name: message $(cat "$work/err")"
        [ -e "$work/h.out" ] || [ -e "$work/h.out.part" ] && fail "$cmd $name: left an output"
    done
done

# Windows folds more than ASCII: full-width letters differing in case name one file too.
mkdir -p "$work/clash2"
: >"$work/clash2/Ａ.txt"
: >"$work/clash2/ａ.txt"
expect 1 "$tool" pack "$work/clash2" -o "$work/clash2.qar"
grep -q 'names the same file as' "$work/err" || fail "full-width clash: $(cat "$work/err")"
[ -e "$work/clash2.qar" ] && fail "failed pack left a file"

# A damaged archive is reported, not crashed on.
head -c 100 "$work/a.qar" >"$work/cut.qar"
expect 1 "$tool" list "$work/cut.qar"

finish cli_archive
