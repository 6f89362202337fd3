#!/bin/sh
# lumipatch apply and apply --dry-run end to end: the plan's lines, exit codes, the line that
# says what failed, and snapshots proving that a dry run or a failed patch changes nothing.
# usage: cli_apply.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

# Every file and directory of the prefix, with the content of every file (registry included).
snapshot() { (cd "$prefix" && find . | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }

# payload: a.dat replaces an installed file, n.dat and data/c.dat are new.
mkdir -p "$work/good/data" "$work/bad/data" "$work/bad/nodir"
printf 'new a' >"$work/good/a.dat"
printf 'brand new' >"$work/good/n.dat"
printf 'new c' >"$work/good/data/c.dat"
cp -r "$work/good/." "$work/bad/"
printf 'x' >"$work/bad/nodir/x.dat"  # where its directory goes, the installation has a file
for p in good bad; do
    expect 0 "$tool" pack "$work/$p" -o "$work/$p.arc"
    expect 0 "$tool" mkpe "$work/$p.arc" -o "$work/$p.exe"
done

prefix=$work/prefix
game=$prefix/drive_c/Game
mkdir -p "$prefix/dosdevices" "$game/data"
ln -s ../drive_c "$prefix/dosdevices/c:"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$prefix/system.reg"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
expect 0 "$tool" reg set --create "$prefix" "$key" InstallLocation 'C:\Game'
printf 'old a' >"$game/a.dat"
printf 'a file of the player' >"$game/nodir"
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="C:\\Game">\r\n\t\t<file path="a.dat"/>\r\n\t</directory>\r\n</setup>\r\n' >"$game/uninst.log"
before=$(snapshot)

expect 0 "$tool" apply --dry-run --image "$work/good.exe" --prefix "$prefix"
tab=$(printf '\t')
cat >"$work/want" <<PLAN
replace${tab}5${tab}C:\\Game\\a.dat${tab}C:\\Game\\uninst.log
new${tab}5${tab}C:\\Game\\data\\c.dat${tab}-
new${tab}9${tab}C:\\Game\\n.dat${tab}C:\\Game\\uninst.log
PLAN
cmp -s "$work/out" "$work/want" || fail "dry-run plan differs: $(diff "$work/want" "$work/out")"
[ "$(snapshot)" = "$before" ] || fail "dry run of a good payload changed the prefix"

expect 1 "$tool" apply --dry-run --image "$work/bad.exe" --prefix "$prefix"
grep -q "^lumipatch: apply: the patch would fail: C:\\\\Game\\\\nodir: is not a directory" "$work/err" || fail "dry-run bad: $(cat "$work/err")"
[ "$(snapshot)" = "$before" ] || fail "dry run of a bad payload changed the prefix"

expect 1 "$tool" apply --image "$work/bad.exe" --prefix "$prefix"
grep -q "nothing was changed" "$work/err" || fail "failed apply: $(cat "$work/err")"
grep -q "nodir" "$work/err" || fail "failed apply does not name the directory: $(cat "$work/err")"
[ "$(cat "$work/out")" = "パッチ適用中にエラーが発生しました。" ] || fail "failed apply message: $(cat "$work/out")"
[ "$(snapshot)" = "$before" ] || fail "a failed apply changed the prefix"

# A program holding a file that the patch replaces: refused before anything is written
# (exit 6), each holder named by PID and program; a Wine program (its first argument a
# Windows path, as Wine sets it) by its Windows program.
sleep 60 <"$game/a.dat" &
holder=$!
winelike=
if command -v perl >/dev/null; then
    perl -e '$0 = "C:\\Game\\game.exe"; open(my $f, "<", $ARGV[0]) or die; sleep 60' "$game/uninst.log" &
    winelike=$!
fi
for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -n "$winelike" ] && ! grep -q 'game.exe' "/proc/$winelike/cmdline" 2>/dev/null && { sleep 0.2; continue; }
    break
done
sleep 0.2
for mode in --dry-run ''; do
    expect 6 "$tool" apply $mode --image "$work/good.exe" --prefix "$prefix"
    grep -qF "apply: C:\Game\a.dat: in use by sleep (PID $holder)" "$work/err" || fail "held a.dat ($mode): $(cat "$work/err")"
    if [ -n "$winelike" ]; then
        grep -qF "apply: C:\Game\uninst.log: in use by C:\Game\game.exe (PID $winelike)" "$work/err" ||
            fail "held uninst.log ($mode): $(cat "$work/err")"
    fi
    [ "$(snapshot)" = "$before" ] || fail "apply $mode changed the prefix while its files were held"
done
[ "$(cat "$work/out")" = "ゲームのファイルが使用中のため、パッチを適用できませんでした。ゲームを終了してから、もう一度お試しください。" ] ||
    fail "files-in-use message: $(cat "$work/out")"
expect 0 "$tool" apply --dry-run --ignore-open-files --image "$work/good.exe" --prefix "$prefix"
kill $holder $winelike 2>/dev/null
wait $holder $winelike 2>/dev/null

# A prefix whose wine server runs (its socket where Wine puts it: under /tmp/.wine-UID, or
# under the directory named in the prefix's "wineserver" file) is refused before anything is
# written.
id=$(printf 'server-%s-%x' "$(stat -c %D "$prefix")" "$(stat -c %i "$prefix")")
for layout in uid named; do
    if [ $layout = uid ]; then
        srv=/tmp/.wine-$(id -u)/$id
    else
        srv=$work/srv/$id
        printf '%s' "$work/srv" >"$prefix/wineserver"
    fi
    mkdir -p "$srv" && : >"$srv/socket"
    expect 6 "$tool" apply --image "$work/good.exe" --prefix "$prefix"
    grep -qF "apply: Windows programs are running in this prefix ($prefix" "$work/err" || fail "server ($layout): $(cat "$work/err")"
    grep -qF 'close them, or run `wineserver -k` with WINEPREFIX set' "$work/err" || fail "server ($layout): $(cat "$work/err")"
    rm -rf "$srv" "$work/srv" "$prefix/wineserver"
    [ "$(snapshot)" = "$before" ] || fail "apply changed a prefix whose server runs ($layout)"
done

# Two copying threads, though the payload is small: the threaded copy end to end.
expect 0 "$tool" apply --no-sync --threads 2 --image "$work/good.exe" --prefix "$prefix"
[ "$(cat "$game/a.dat")" = "new a" ] || fail "a.dat not replaced"
[ "$(cat "$game/data/c.dat")" = "new c" ] || fail "data/c.dat not written"
grep -q 'n.dat' "$game/uninst.log" || fail "n.dat not recorded"
[ -z "$(find "$game" -name '~$*')" ] || fail "files of the patch left behind: $(find "$game" -name '~$*')"
expect 0 "$tool" reg get "$prefix" "$key" DisplayVersion
[ "$(cat "$work/out")" = "1.01" ] || fail "DisplayVersion: $(cat "$work/out")"

# Refusals name their cause in one English line on stderr; the outcome's line stays on stdout.
before=$(snapshot)
printf 'just text\n' >"$work/text.exe"
# A program of the form before manifests, cut inside its archive; one with a manifest, cut
# inside that, is damaged (exit 4).
expect 0 "$tool" mkpe "$work/good.arc" -o "$work/old.exe" --no-manifest
head -c $(($(wc -c <"$work/old.exe") - 8)) "$work/old.exe" >"$work/cut.exe"
man_at=$(python3 -c "import sys; print(open(sys.argv[1],'rb').read().index(b'LumiMfst'))" "$work/good.exe")
head -c $((man_at + 10)) "$work/good.exe" >"$work/cut-manifest.exe"
while IFS="|" read -r code args says; do
    # shellcheck disable=SC2086
    expect "$code" "$tool" apply $args
    grep -q "$says" "$work/err" || fail "apply $args: stderr does not say: $says: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "apply $args: more than one line on stderr: $(cat "$work/err")"
done <<CASES
2|--prefix $work/no-such-prefix --image $work/good.exe|no-such-prefix: no such directory
3|--prefix $prefix|name the patch's Windows program with --image FILE
3|--prefix $prefix --image $work/text.exe|text.exe: not a Windows program (PE image)
3|--prefix $prefix --image $work/good.arc|good.arc: not a Windows program (PE image)
3|--prefix $prefix --image $work/missing.exe|missing.exe: no such file
3|--prefix $prefix --image $work/cut.exe|cut.exe: is damaged or cut short
4|--prefix $prefix --image $work/cut-manifest.exe|cut-manifest.exe: is damaged: the manifest lies beyond the end
CASES
[ "$(snapshot)" = "$before" ] || fail "a refused apply changed the prefix"
# A prefix whose registry has no uninstall entry of the game says so.
mkdir -p "$work/empty/drive_c" "$work/empty/dosdevices"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$work/empty/system.reg"
expect 2 "$tool" apply --prefix "$work/empty" --image "$work/good.exe"
grep -q "has no uninstall entry of the game" "$work/err" || fail "no entry: $(cat "$work/err")"
rm "$work/empty/system.reg"
expect 2 "$tool" apply --prefix "$work/empty" --image "$work/good.exe"
grep -q "the registry cannot be read: .*system.reg" "$work/err" || fail "no registry file: $(cat "$work/err")"

# A payload with directories the installation lacks: the dry run lists them, the apply makes
# them, and their files are recorded in the log above them, in directory elements of their own.
mkdir -p "$work/dirs/extra/deeper"
printf 'e' >"$work/dirs/extra/e.dat"
printf 'f' >"$work/dirs/extra/deeper/f.dat"
expect 0 "$tool" pack "$work/dirs" -o "$work/dirs.arc"
expect 0 "$tool" mkpe "$work/dirs.arc" -o "$work/dirs.exe"
expect 0 "$tool" apply --dry-run --image "$work/dirs.exe" --prefix "$prefix"
grep -q "^mkdir${tab}-${tab}C:\\\\Game\\\\extra${tab}-\$" "$work/out" || fail "dry run: no new directory: $(cat "$work/out")"
grep -q "^mkdir${tab}-${tab}C:\\\\Game\\\\extra\\\\deeper${tab}-\$" "$work/out" || fail "dry run: no new inner directory: $(cat "$work/out")"
grep -q "^new${tab}1${tab}C:\\\\Game\\\\extra\\\\deeper\\\\f.dat${tab}C:\\\\Game\\\\uninst.log\$" "$work/out" ||
    fail "dry run: the new directory's file is not recorded in the log above: $(cat "$work/out")"
expect 0 "$tool" apply --image "$work/dirs.exe" --prefix "$prefix"
[ "$(cat "$game/extra/deeper/f.dat")" = f ] || fail "the new directories' files are not installed"
grep -q '<directory path="deeper">' "$game/uninst.log" || fail "no directory element for the new directory: $(cat "$game/uninst.log")"

expect 64 "$tool" apply --dry-run --bogus
for n in 0 5 x 12 ''; do
    expect 64 "$tool" apply --threads "$n" --image "$work/good.exe" --prefix "$prefix"
    grep -q "threads takes a number from 1 to 4" "$work/err" || fail "--threads '$n': $(cat "$work/err")"
done
finish cli_apply
