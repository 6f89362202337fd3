#!/bin/sh
# lumipatch pack --encode with cat, verify and extract: every kind pack names round trips with
# and without a password, damage and wrong passwords fail, extraction stays inside its directory.
# usage: cli_pipeline.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

src="$work/src"
mkdir -p "$src/sub/deeper" "$src/empty"
i=0
while [ $i -lt 400 ]; do echo "line $i of a text that compresses well"; i=$((i + 1)); done >"$src/text.txt"
head -c 20000 /dev/urandom >"$src/sub/noise.bin"
printf 'x' >"$src/sub/deeper/one"
: >"$src/zero"
printf 'right horse\n' >"$work/pw"
printf 'wrong horse\n' >"$work/bad"

# The kinds pack offers, as its help lists them: the --encode error and list's help name the
# same ones in the same order, and every one of them round trips below.
expect 0 "$tool" pack --help
kinds=$(sed -n '/^--encode KIND/,/^[^ ]/p' "$work/out" | awk '/^  [a-z]/ { print $1 }' | tr '\n' ' ')
for kind in raw bshf qrisa-n qrisa-n-bshf crypt32 qrisa-n-crypt32; do
    case " $kinds " in *" $kind "*) ;; *) fail "pack --help lacks $kind: $kinds" ;; esac
done
joined=$(echo $kinds | sed 's/ /, /g')
expect 64 "$tool" pack "$src" -o "$work/z.qar" --encode zip
[ "$(cat "$work/err")" = "lumipatch: pack: --encode needs one of $joined" ] || fail "--encode error: $(cat "$work/err")"
expect 64 "$tool" pack "$src" -o "$work/z.qar" --encode
[ "$(cat "$work/err")" = "lumipatch: pack: --encode needs one of $joined" ] || fail "--encode alone: $(cat "$work/err")"
expect 0 "$tool" list --help
tr '\n' ' ' <"$work/out" | grep -qF "ENCODING is $joined (or the" || fail "list --help kinds: $(cat "$work/out")"

for kind in $kinds; do
    for pw in none file; do
        a="$work/$kind-$pw.qar"
        if [ $pw = file ]; then opt="--password-file $work/pw"; else opt=""; fi
        expect 0 "$tool" pack "$src" -o "$a" --encode $kind $opt
        expect 0 "$tool" verify $opt "$a"
        for mode in "" --whole; do
            expect 0 "$tool" cat $mode $opt "$a" text.txt
            cmp -s "$work/out" "$src/text.txt" || fail "cat $mode $kind $pw"
            expect 0 "$tool" cat $mode $opt "$a" SUB/noise.bin
            cmp -s "$work/out" "$src/sub/noise.bin" || fail "cat noise $mode $kind $pw"
        done
        # The long listing names the encoding of every file by the name pack took.
        expect 0 "$tool" pack "$src" -o "$work/nf.qar" --encode $kind --no-fallback $opt
        expect 0 "$tool" list --long --bytes "$work/nf.qar"
        [ "$(awk -v k="$kind" '$1 == "file" && $4 == k' "$work/out" | wc -l)" -eq 4 ] || fail "list --long $kind: $(cat "$work/out")"
        rm -rf "$work/x"
        expect 0 "$tool" extract $opt "$a" "$work/x"
        diff -r "$src" "$work/x" >/dev/null || fail "extract $kind $pw differs"
        # A keyed kind under another password fails every non-empty entry.
        case $kind in bshf | qrisa-n-bshf | crypt32 | qrisa-n-crypt32)
            expect 1 "$tool" verify --password-file "$work/bad" "$a"
            [ "$(wc -l <"$work/out")" -eq 3 ] || fail "verify wrong password $kind: $(cat "$work/out")"
            expect 1 "$tool" cat --whole --password-file "$work/bad" "$a" text.txt
            [ -s "$work/out" ] && fail "cat --whole wrote a failed entry"
            expect 1 "$tool" cat --password-file "$work/bad" "$a" sub/deeper/one
            ;;
        esac
    done
done

# The listing shows the kinds; --fallback keeps incompressible files uncompressed, not unkeyed.
expect 0 "$tool" pack "$src" -o "$work/fb.qar" --encode qrisa-n-crypt32 --fallback --password-file "$work/pw"
expect 0 "$tool" list "$work/fb.qar"
grep -q '^A0000010 .* text.txt$' "$work/out" || fail "fallback: text not compressed"
grep -q '^20000000 .* sub\\noise.bin$' "$work/out" || fail "fallback: noise not crypt32: $(cat "$work/out")"
expect 0 "$tool" verify --password-file "$work/pw" "$work/fb.qar"
# Without --fallback the same holds (it is the default); --no-fallback compresses everything.
expect 0 "$tool" pack "$src" -o "$work/fb2.qar" --encode qrisa-n
expect 0 "$tool" list "$work/fb2.qar"
grep -q '^80000010 .* text.txt$' "$work/out" || fail "default fallback: text not compressed"
grep -q '^00000000 .* sub\\noise.bin$' "$work/out" || fail "default fallback: noise not raw: $(cat "$work/out")"
expect 0 "$tool" pack "$src" -o "$work/fb3.qar" --encode qrisa-n --no-fallback
expect 0 "$tool" list "$work/fb3.qar"
grep -q '^80000010 .* sub\\noise.bin$' "$work/out" || fail "no-fallback: noise not compressed: $(cat "$work/out")"

# A damaged byte in an encoded entry: verify names it, cat fails, extract leaves no file.
a="$work/qrisa-n-none.qar"
cp "$a" "$work/dmg.qar"
size=$(wc -c <"$work/dmg.qar")
printf '\377\377\377\377' | dd of="$work/dmg.qar" bs=1 seek=$((size - 30)) conv=notrunc 2>/dev/null
expect 1 "$tool" verify "$work/dmg.qar"
grep -q 'text.txt' "$work/out" || fail "verify damaged: $(cat "$work/out")"
expect 1 "$tool" cat "$work/dmg.qar" text.txt
rm -rf "$work/x"
expect 1 "$tool" extract "$work/dmg.qar" "$work/x"
[ -e "$work/x/text.txt" ] && fail "damaged entry extracted"
ls -A "$work/x" | grep -q lumipatch && fail "temporary file left behind"

# A patch program carrying the archive reads like the archive itself.
expect 0 "$tool" mkpe --password-file "$work/pw" "$work/crypt32-file.qar" -o "$work/patch.exe"
expect 0 "$tool" list "$work/patch.exe"
grep -q 'text.txt' "$work/out" || fail "list of a PE image"
expect 0 "$tool" cat --password-file "$work/pw" "$work/patch.exe" text.txt
cmp -s "$work/out" "$src/text.txt" || fail "cat from a PE image"
expect 0 "$tool" verify --password-file "$work/pw" "$work/patch.exe"

# Extraction refuses to follow a symbolic link out of its directory.
mkdir -p "$work/y" "$work/outside"
ln -s "$work/outside" "$work/y/sub"
expect 1 "$tool" extract "$work/raw-none.qar" "$work/y"
[ -e "$work/outside/noise.bin" ] && fail "extract followed a symbolic link"
[ -f "$work/y/text.txt" ] || fail "extract stopped at the link"

expect 64 "$tool" verify
expect 64 "$tool" extract "$work/raw-none.qar"
expect 64 "$tool" pack "$src" -o "$work/z.qar" --encode zip
# A delta needs the old file of each entry: pack refuses it by name and does not offer it.
expect 64 "$tool" pack "$src" -o "$work/z.qar" --encode delta
grep -q "needs the old file" "$work/err" || fail "--encode delta: $(cat "$work/err")"
[ ! -e "$work/z.qar" ] || fail "--encode delta wrote an archive"
case " $kinds " in *" delta "*) fail "pack --help offers delta" ;; esac
for c in verify extract; do
    expect 0 "$tool" "$c" --help
    grep -q "^usage: lumipatch $c" "$work/out" || fail "$c --help"
done

finish cli_pipeline
