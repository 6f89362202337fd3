#!/bin/sh
# lumipatch list --long (exact aligned columns) and extract restoring the entries' times.
# usage: cli_listing.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"
export TZ=Asia/Tokyo  # times are UTC whatever the local zone

src="$work/src"
mkdir -p "$src/sub" "$src/データ"
printf 'hello\n' >"$src/readme.txt"
head -c 3000 /dev/zero >"$src/sub/zeros.bin"
printf 'note' >"$src/データ/ノート.txt"
touch -d '2001-02-03 04:05:06 UTC' "$src/readme.txt" "$src/データ/ノート.txt" "$src/データ"
touch -d '1999-12-31 23:59:59 UTC' "$src/sub/zeros.bin"
touch -d '2010-06-07 08:09:10 UTC' "$src/sub"

expect 0 "$tool" pack "$src" -o "$work/raw.qar"
expect 0 "$tool" list --long --bytes "$work/raw.qar"
cat >"$work/want" <<'LIST'
KIND  SIZE  STORED  ENCODING  TIME                 PATH
file     6       6  raw       2001-02-03 04:05:06  readme.txt
dir      -       -  -         2010-06-07 08:09:10  sub\
file  3000    3000  raw       1999-12-31 23:59:59  sub\zeros.bin
dir      -       -  -         2001-02-03 04:05:06  データ\
file     4       4  raw       2001-02-03 04:05:06  データ\ノート.txt
LIST
cmp -s "$work/out" "$work/want" || fail "list --long --bytes raw: $(diff "$work/want" "$work/out")"
# Without --bytes the sizes are in units of 1024.
expect 0 "$tool" list --long "$work/raw.qar"
cat >"$work/want" <<'LIST'
KIND     SIZE   STORED  ENCODING  TIME                 PATH
file      6 B      6 B  raw       2001-02-03 04:05:06  readme.txt
dir         -        -  -         2010-06-07 08:09:10  sub\
file  2.9 KiB  2.9 KiB  raw       1999-12-31 23:59:59  sub\zeros.bin
dir         -        -  -         2001-02-03 04:05:06  データ\
file      4 B      4 B  raw       2001-02-03 04:05:06  データ\ノート.txt
LIST
cmp -s "$work/out" "$work/want" || fail "list --long raw: $(diff "$work/want" "$work/out")"

# Encoded entries: the stored size is what the entry takes, smaller for the zeros, also
# when the archive is the resource of a PE image.
expect 0 "$tool" pack "$src" -o "$work/q.qar" --encode qrisa-n-crypt32 --no-fallback --password-file /dev/null
expect 0 "$tool" mkpe "$work/q.qar" -o "$work/q.exe"
for f in q.qar q.exe; do
    expect 0 "$tool" list -l --bytes "$work/$f"
    awk 'NR == 1 { next } ($1 == "dir") != ($4 == "-") || ($1 == "file" && $4 != "qrisa-n-crypt32") { print "kind: " $0 }
         $3 == "?" { print "stored unknown: " $0 }
         $NF == "sub\\zeros.bin" && !($3 < 3000) { print "stored: " $0 }' "$work/out" >"$work/bad"
    [ -s "$work/bad" ] && fail "list -l $f: $(cat "$work/bad")"
    # A patch program with a manifest also shows each file's SHA-256 (mkpe writes one).
    sha=''
    [ "$f" = q.exe ] && sha='SHA256  *'
    head -1 "$work/out" | grep -q "^KIND  SIZE  STORED  ENCODING         TIME                 ${sha}PATH\$" || fail "heading: $(head -1 "$work/out")"
done
expect 64 "$tool" list --bytes "$work/q.qar"
expect 64 "$tool" list --json --long "$work/q.qar"

# extract gives files and directories the stored times.
expect 0 "$tool" extract "$work/raw.qar" "$work/x"
mtime() { TZ=UTC stat -c '%y' "$1" | cut -c1-19; }
[ "$(mtime "$work/x/readme.txt")" = "2001-02-03 04:05:06" ] || fail "time of readme.txt: $(mtime "$work/x/readme.txt")"
[ "$(mtime "$work/x/sub/zeros.bin")" = "1999-12-31 23:59:59" ] || fail "time of zeros.bin"
[ "$(mtime "$work/x/sub")" = "2010-06-07 08:09:10" ] || fail "time of sub: $(mtime "$work/x/sub")"
[ "$(mtime "$work/x/データ/ノート.txt")" = "2001-02-03 04:05:06" ] || fail "time of ノート.txt"
[ "$(mtime "$work/x/データ")" = "2001-02-03 04:05:06" ] || fail "time of データ"

# A stamp that is no date (month 13) leaves the time of writing. The root's first entry
# (readme.txt) keeps its month at byte 64 + 16 + 4 + 24 + 5 of the file.
cp "$work/raw.qar" "$work/month13.qar"
printf '\015' | dd of="$work/month13.qar" bs=1 seek=113 conv=notrunc 2>/dev/null
expect 0 "$tool" list "$work/month13.qar"
grep -q ' 2001-13-03 04:05:06 readme.txt$' "$work/out" || fail "month byte not where expected: $(cat "$work/out")"
expect 0 "$tool" extract "$work/month13.qar" "$work/y"
[ "$(mtime "$work/y/readme.txt" | cut -c1-4)" = "$(date -u +%Y)" ] || fail "month 13: $(mtime "$work/y/readme.txt")"

finish cli_listing
