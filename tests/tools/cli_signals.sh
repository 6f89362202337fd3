#!/bin/sh
# lumipatch apply and signals, and two runs on one installation: a run stopped by SIGINT,
# SIGTERM or SIGHUP says so and exits 128 + the signal's number with the game either as it
# was or wholly patched; a run that finds another one at work waits for it, then refuses
# naming it; two runs started together both leave the whole patch.
# usage: cli_signals.sh PATH-TO-LUMIPATCH
set -u
# Under qemu-user a signal that lands early in a run can leave the emulated program spinning
# for good (seen with one copying thread too), so the emulated 32-bit build skips these
# checks; the native builds (plain, sanitized and the static release) run them.
case "${1:-}" in *-emulated)
    echo "note: signals are not checked under the emulator"
    exit 77 ;;
esac
. "$(dirname "$0")/cli_lib.sh"

# The game's files and the registry, with content; the lock file is the runs' own.
snapshot() {
    (cd "$prefix" && find . ! -name '~$lumi.lck' | LC_ALL=C sort &&
        find . -type f ! -name '~$lumi.lck' -exec sha256sum {} + | LC_ALL=C sort)
}

# A payload of many files, so that a run takes a while.
mkdir -p "$work/tree/data"
i=0
while [ $i -lt 150 ]; do
    head -c 400000 /dev/urandom >"$work/tree/data/f$i.bin"
    i=$((i + 1))
done
printf 'new a' >"$work/tree/a.dat"
# And directories the installation lacks, which the patch makes (and an undone run removes).
mkdir -p "$work/tree/fresh/inner"
head -c 400000 /dev/urandom >"$work/tree/fresh/inner/x.bin"
expect 0 "$tool" pack "$work/tree" -o "$work/p.arc"
expect 0 "$tool" mkpe "$work/p.arc" -o "$work/p.exe"

base=$work/base
mkdir -p "$base/dosdevices" "$base/drive_c/Game/data"
ln -s ../drive_c "$base/dosdevices/c:"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$base/system.reg"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
expect 0 "$tool" reg set --create "$base" "$key" InstallLocation 'C:\Game'
expect 0 "$tool" reg set "$base" "$key" DisplayVersion 1.00
printf 'old a' >"$base/drive_c/Game/a.dat"
i=0
while [ $i -lt 150 ]; do printf 'old %s' $i >"$base/drive_c/Game/data/f$i.bin"; i=$((i + 1)); done
prefix=$base
before=$(snapshot)
# The whole patch, as one clean run leaves it.
prefix=$work/want
cp -a "$base" "$prefix"
expect 0 "$tool" apply --prefix "$prefix" --image "$work/p.exe"
after=$(snapshot)

fresh() {
    prefix=$work/run
    rm -rf "$prefix"
    cp -a "$base" "$prefix"
    game=$prefix/drive_c/Game
}
leftovers() { find "$game" -name '~$*' ! -name '~$lumi.lck'; }

# Signals at several moments of a run: whatever moment, the outcome and the files agree.
# The payload is large enough to be copied by several threads.
for sig in INT TERM HUP; do
    case $sig in INT) code=130 ;; TERM) code=143 ;; HUP) code=129 ;; esac
    for delay in 0.01 0.02 0.04 0.07 0.1; do
        fresh
        "$tool" apply --prefix "$prefix" --image "$work/p.exe" >"$work/out" 2>"$work/err" </dev/null &
        pid=$!
        sleep "$delay"
        kill -s "$sig" $pid 2>/dev/null
        wait $pid
        rc=$?
        what="SIG$sig after ${delay}s"
        now=$(snapshot)
        if [ $rc -eq 0 ]; then
            [ "$now" = "$after" ] || fail "$what: exit 0 without the whole patch"
        elif [ $rc -eq $code ]; then
            if grep -q 'interrupted; nothing was changed' "$work/err"; then
                [ "$now" = "$before" ] || fail "$what: 'nothing was changed', yet the game changed"
            elif grep -q 'interrupted after the commit point' "$work/err"; then
                [ "$now" = "$after" ] || fail "$what: said finished, but the patch is not whole"
            elif [ -s "$work/err" ] || [ "$now" != "$before" ]; then
                fail "$what: exit $rc without saying what became of the patch: $(cat "$work/err")"
            fi  # else stopped by the signal before the run began: nothing to say
        else
            fail "$what: exit $rc, wanted 0 or $code: $(cat "$work/err")"
        fi
        [ -z "$(leftovers)" ] || fail "$what: files of the patch left behind: $(leftovers)"
        echo "$what: exit $rc $(head -c 100 "$work/err")"
    done
done

if command -v flock >/dev/null 2>&1; then
    # Another program holding the installation's lock (this shell, through descriptor 9): a
    # run waits, a signal stops the waiting at once, and after its wait a run refuses and
    # names the reason.
    fresh
    exec 9>"$game/~\$lumi.lck"
    flock 9
    "$tool" apply --prefix "$prefix" --image "$work/p.exe" >"$work/out" 2>"$work/err" </dev/null 9>&- &
    pid=$!
    sleep 0.5
    kill -s INT $pid
    wait $pid
    rc=$?
    [ $rc -eq 130 ] || fail "SIGINT while waiting for the lock: exit $rc: $(cat "$work/err")"
    grep -q 'interrupted; nothing was changed' "$work/err" || fail "SIGINT while waiting: $(cat "$work/err")"
    expect 1 "$tool" apply --prefix "$prefix" --image "$work/p.exe" 9>&-
    grep -q 'another patch is being applied to this installation' "$work/err" || fail "busy: $(cat "$work/err")"
    [ "$(snapshot)" = "$before" ] || fail "a run that found the lock held changed the game"
    exec 9>&-
fi

# Two runs started together: one waits for the other; both end with the whole patch.
fresh
"$tool" apply --prefix "$prefix" --image "$work/p.exe" >"$work/out1" 2>"$work/err1" </dev/null &
one=$!
"$tool" apply --prefix "$prefix" --image "$work/p.exe" >"$work/out2" 2>"$work/err2" </dev/null &
two=$!
wait $one
rc1=$?
wait $two
rc2=$?
for n in 1 2; do
    eval "rc=\$rc$n"
    if [ "$rc" -ne 0 ]; then
        [ "$rc" -eq 1 ] && grep -q 'another patch is being applied to this installation (PID [0-9]*)' "$work/err$n" ||
            fail "run $n of two together: exit $rc: $(cat "$work/err$n")"
    fi
    ! grep -q 'journal that cannot be read' "$work/err$n" || fail "run $n of two took the other's journal for a broken one"
done
[ "$(snapshot)" = "$after" ] || fail "two runs together did not leave the whole patch"
[ -z "$(leftovers)" ] || fail "two runs together left files behind: $(leftovers)"
finish cli_signals
