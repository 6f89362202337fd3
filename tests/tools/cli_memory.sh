#!/bin/sh
# lumipatch apply under a sequence of address-space limits (ulimit -v): every run either
# applies the whole patch or says that memory ran out and changes nothing; none is taken for
# another outcome (not installed, payload not found, a damaged entry).
# usage: cli_memory.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

# Every file and directory of the prefix, with the content of every file (registry included).
snapshot() { (cd "$prefix" && find . | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }

# The largest limit of the sweep must leave room for the program to start at all; under an
# emulator or a sanitizer (which reserve much address space up front) it does not, and the
# sweep says nothing there.
top=49152
if ! (ulimit -v $top && exec "$tool" --help) >/dev/null 2>&1; then
    echo "cli_memory: the program does not start in $top KiB of address space here (emulated or sanitized); nothing checked"
    finish cli_memory
    exit 0
fi

# Two payloads over the same game: raw entries, and compressed ones (decoded while applied).
mkdir -p "$work/tree/data"
printf 'new a' >"$work/tree/a.dat"
i=0
while [ $i -lt 2000 ]; do echo "line $i of a file that compresses well"; i=$((i + 1)); done >"$work/tree/data/big.txt"
expect 0 "$tool" pack "$work/tree" -o "$work/raw.arc"
expect 0 "$tool" pack "$work/tree" -o "$work/packed.arc" --encode qrisa-n
for p in raw packed; do expect 0 "$tool" mkpe "$work/$p.arc" -o "$work/$p.exe"; done

# The game, installed once; each run works on a fresh copy. It has no data directory yet:
# the patch makes it.
base=$work/base
mkdir -p "$base/dosdevices" "$base/drive_c/Game"
ln -s ../drive_c "$base/dosdevices/c:"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$base/system.reg"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
expect 0 "$tool" reg set --create "$base" "$key" InstallLocation 'C:\Game'
expect 0 "$tool" reg set "$base" "$key" DisplayVersion 1.00
printf 'old a' >"$base/drive_c/Game/a.dat"
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="C:\\Game">\r\n\t\t<file path="a.dat"/>\r\n\t</directory>\r\n</setup>\r\n' \
    >"$base/drive_c/Game/uninst.log"
prefix=$base
before=$(snapshot)

started=0 ran_out=0 applied=0
for image in raw packed; do
    kb=2048
    while [ $kb -le $top ]; do
        prefix=$work/run
        rm -rf "$prefix"
        cp -a "$base" "$prefix"
        (ulimit -v $kb && exec "$tool" apply --no-sync --prefix "$prefix" --image "$work/$image.exe") \
            >"$work/out" 2>"$work/err" </dev/null
        rc=$?
        what="$image payload under $kb KiB"
        if grep -q 'error while loading shared libraries' "$work/err"; then
            : # the program cannot even be loaded in this little room
        elif [ $rc -ne 0 ] && ! (ulimit -v $kb && exec "$tool" --help) >/dev/null 2>&1; then
            : # nor start: the C++ run-time's own start-up fails before any command runs
        elif [ $rc -eq 0 ]; then
            started=$((started + 1)) applied=$((applied + 1))
            [ "$(cat "$prefix/drive_c/Game/a.dat")" = "new a" ] || fail "$what: exit 0 without the new a.dat"
            cmp -s "$prefix/drive_c/Game/data/big.txt" "$work/tree/data/big.txt" || fail "$what: exit 0 without the new directory's file"
            expect 0 "$tool" reg get "$prefix" "$key" DisplayVersion
            [ "$(cat "$work/out")" = "1.01" ] || fail "$what: exit 0 with DisplayVersion $(cat "$work/out")"
        else
            started=$((started + 1))
            if [ $rc -eq 1 ] && grep -q 'out of memory; nothing was changed' "$work/err"; then
                ran_out=$((ran_out + 1))
                [ "$(snapshot)" = "$(prefix=$base snapshot)" ] || fail "$what: out of memory, yet the prefix changed"
            else
                fail "$what: exit $rc, not out of memory: $(cat "$work/out") $(cat "$work/err")"
            fi
        fi
        kb=$((kb + 1024))
    done
done
prefix=$base
[ "$(snapshot)" = "$before" ] || fail "the installed game itself changed"
[ $ran_out -gt 0 ] || fail "no limit was small enough to run out of memory"
[ $applied -gt 0 ] || fail "no limit was large enough to apply"
echo "cli_memory: $started runs started, $ran_out ran out of memory, $applied applied"
finish cli_memory
