#!/bin/sh
# lumipatch password files and the terminal prompt: UTF-8 text and code page 932 bytes give
# the same key; passwords that cannot be used are refused with a reason.
# usage: cli_passwords.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

mkdir -p "$work/src"
printf 'secret text\n' >"$work/src/a.txt"
# パスワード in UTF-8 and in code page 932, and a different password.
printf '\343\203\221\343\202\271\343\203\257\343\203\274\343\203\211\n' >"$work/utf8"
printf '\203p\203X\203\217\201[\203h\r\n' >"$work/sjis"
printf '\343\203\221\343\202\271\n' >"$work/other"

for kind in bshf crypt32; do
    for pack in utf8 sjis; do
        a="$work/$kind-$pack.qar"
        expect 0 "$tool" pack "$work/src" -o "$a" --encode $kind --password-file "$work/$pack"
        for read in utf8 sjis; do
            expect 0 "$tool" cat --password-file "$work/$read" "$a" a.txt
            cmp -s "$work/out" "$work/src/a.txt" || fail "$kind: packed with $pack, read with $read"
        done
        expect 1 "$tool" verify --password-file "$work/other" "$a"
    done
done

# UTF-8 text without a code page 932 form, and a NUL byte, are refused.
printf '\360\237\230\200\n' >"$work/emoji"
expect 1 "$tool" pack "$work/src" -o "$work/e.qar" --encode crypt32 --password-file "$work/emoji"
grep -q "cannot be expressed in code page 932" "$work/err" || fail "emoji: $(cat "$work/err")"
printf 'ab\000cd\n' >"$work/nul"
expect 1 "$tool" pack "$work/src" -o "$work/n.qar" --encode crypt32 --password-file "$work/nul"
grep -q "NUL" "$work/err" || fail "NUL: $(cat "$work/err")"
[ -e "$work/e.qar" ] || [ -e "$work/n.qar" ] && fail "an archive was written for a refused password"

# The terminal prompt follows the same rule (script gives the tool a terminal).
if command -v script >/dev/null 2>&1; then
    a="$work/crypt32-utf8.qar"
    for typed in utf8 sjis; do
        (sleep 1; cat "$work/$typed") | script -qec "'$tool' cat '$a' a.txt" /dev/null >"$work/out" 2>&1
        grep -q "secret text" "$work/out" || fail "prompt with $typed: $(cat "$work/out")"
    done
fi

finish cli_passwords
