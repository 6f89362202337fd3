#!/bin/sh
# Progress and summaries of the long commands: under a pseudo-terminal a bar redrawn in place
# and cleared before the summary; with --progress plain lines up to 100% on a pipe; without
# it only the summary; with --quiet nothing; stdout untouched throughout.
# usage: cli_progress.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

mkdir -p "$work/tree/sub"
head -c 300000 /dev/zero >"$work/tree/a.bin"
printf 'small' >"$work/tree/sub/b.txt"
head -c 70000 /dev/zero | tr '\0' 'x' >"$work/tree/sub/c.txt"
bytes=370005

# Without a terminal: the summary alone, then with --progress the lines, with --quiet nothing.
expect 0 "$tool" pack "$work/tree" -o "$work/t.arc" --encode qrisa-n
[ "$(cat "$work/err")" = "lumipatch: packed 3 files, 361.3 KiB in $(sed -n 's/.* in //p' "$work/err")" ] ||
    fail "pack summary: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "pack wrote to stdout: $(cat "$work/out")"
for cmd in "pack $work/tree -o $work/t2.arc --encode qrisa-n" "verify $work/t.arc" "extract $work/t.arc $work/x"; do
    verb=${cmd%% *}
    # shellcheck disable=SC2086
    expect 0 "$tool" $cmd --progress
    grep -q "^lumipatch: [a-z]*ing 100%  361.3 KiB of 361.3 KiB" "$work/err" || fail "$verb --progress: no 100% line: $(cat "$work/err")"
    [ "$(grep -c '^lumipatch: [a-z]*ing ' "$work/err")" -le 101 ] || fail "$verb --progress: more than one line per percent"
    tail -n 1 "$work/err" | grep -q "^lumipatch: [a-z]* 3 files, 361.3 KiB in " || fail "$verb summary: $(tail -n 1 "$work/err")"
    grep -q "$(printf '\r')" "$work/err" && fail "$verb --progress on a pipe redraws in place"
    # shellcheck disable=SC2086
    expect 0 "$tool" $cmd --quiet
    [ ! -s "$work/err" ] || fail "$verb --quiet said: $(cat "$work/err")"
done
cmp -s "$work/tree/a.bin" "$work/x/a.bin" || fail "extract wrote another a.bin"

# apply: the copy's progress and the summary on stderr, the outcome alone on stdout.
expect 0 "$tool" mkpe "$work/t.arc" -o "$work/t.exe"
prefix=$work/prefix
mkdir -p "$prefix/dosdevices" "$prefix/drive_c/Game/sub"
ln -s ../drive_c "$prefix/dosdevices/c:"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$prefix/system.reg"
expect 0 "$tool" reg set --create "$prefix" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート' InstallLocation 'C:\Game'
expect 0 "$tool" apply --image "$work/t.exe" --prefix "$prefix" --no-sync --progress
grep -q '^lumipatch: copying 100%  361.3 KiB of 361.3 KiB' "$work/err" || fail "apply --progress: $(cat "$work/err")"
tail -n 1 "$work/err" | grep -q '^lumipatch: applied 3 files, 361.3 KiB in ' || fail "apply summary: $(cat "$work/err")"
[ "$(cat "$work/out")" = "パッチを適用しました。" ] || fail "apply stdout: $(cat "$work/out")"
cmp -s "$work/tree/sub/c.txt" "$prefix/drive_c/Game/sub/c.txt" || fail "apply did not write sub/c.txt"

expect 0 "$tool" mkpatch "$work/tree" -o "$work/t4.exe" --base "$work/t.exe" --progress
grep -q '^lumipatch: packing 100%' "$work/err" || fail "mkpatch --progress: $(cat "$work/err")"
tail -n 1 "$work/err" | grep -q "^lumipatch: wrote $work/t4.exe with 3 files, 361.3 KiB in " || fail "mkpatch summary: $(cat "$work/err")"

# Under a pseudo-terminal: the bar, with "\r" redraws and a clearing before the summary.
# Each apply starts from an installation at the old version without the files, so that the
# patch has something to write (one already in place is left alone).
reset_game() {
    rm -rf "$prefix/drive_c/Game"
    mkdir -p "$prefix/drive_c/Game/sub"
    "$tool" reg set "$prefix" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート' DisplayVersion 1.00 >/dev/null 2>&1 ||
        fail "cannot set DisplayVersion back"
}
if command -v script >/dev/null && script -qc true /dev/null >/dev/null 2>&1; then
    esc=$(printf '\033')
    cr=$(printf '\r')
    for cmd in "apply --image '$work/t.exe' --prefix '$prefix' --no-sync" "verify '$work/t.arc'" "pack '$work/tree' -o '$work/t3.arc'" "extract '$work/t.arc' '$work/y'"; do
        reset_game
        script -qc "'$tool' $cmd 2>&1" /dev/null </dev/null >"$work/tty" 2>&1
        grep -q "${cr}[a-z]*ing \[[#.]*\] *[0-9]*%" "$work/tty" || fail "no bar on the terminal: $(od -c "$work/tty" | head -5)"
        # Split at every "\r": what follows the last frame starts by clearing the line.
        tr '\r' '\n' <"$work/tty" | grep -v '^$' >"$work/frames"
        after=$(awk '/ing \[[#.]*\]/ { n = NR } END { print n + 1 }' "$work/frames")
        sed -n "${after}p" "$work/frames" | grep -q "^${esc}\[K" ||
            fail "the bar is not cleared at the end: $(od -c "$work/tty" | tail -5)"
        grep -q "lumipatch: [a-z]* 3 files, 361.3 KiB in " "$work/frames" || fail "no summary on the terminal"
        reset_game
        script -qc "'$tool' $cmd --quiet 2>&1" /dev/null </dev/null >"$work/tty" 2>&1
        ! grep -q -e 'ing \[' -e 'lumipatch:' "$work/tty" || fail "--quiet on a terminal: $(od -c "$work/tty" | head -3)"
    done
else
    echo "note: no script(1) with a pseudo-terminal here; terminal output not checked"
fi
finish cli_progress
