#!/bin/sh
# lumipatch prefixes and apply without --prefix over fake home folders: which prefix is
# taken, the reports for none and several, and a whole patch into a Steam prefix.
# usage: cli_prefixes.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"
unset WINEPREFIX XDG_DATA_HOME XDG_CONFIG_HOME

# expect CODE COMMAND...: cli_expect with HOME=$home.
expect() {
    want=$1
    shift
    cli_expect "$want" env HOME="$home" "$@"
}

# prefix DIR [VALUES]: a prefix whose drive C: holds Games/Lumi, and a registry with the
# game's uninstall entry (the title ルミエルノート as Wine escapes it) unless VALUES is "none".
prefix() {
    mkdir -p "$1/drive_c/Games/Lumi" "$1/dosdevices"
    ln -sf ../drive_c "$1/dosdevices/c:"
    {
        printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n\n'
        if [ "${2:-}" != none ]; then
            printf '[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\'
            printf '\\x30eb\\x30df\\x30a8\\x30eb\\x30ce\\x30fc\\x30c8] 1700000000\n'
            printf '"InstallLocation"="C:\\\\Games\\\\Lumi"\n"DisplayVersion"="1.00"\n'
        fi
    } >"$1/system.reg"
}

# None: exit 2, the places searched on stderr, the outcome message on stdout.
home=$work/none
mkdir -p "$home"
prefix "$home/.wine" none
expect 2 "$tool" prefixes
grep -qx "  $home/.wine" "$work/err" || fail "prefixes: places searched: $(cat "$work/err")"
expect 2 "$tool" apply --image "$work/none.exe"
grep -qx "  $home/.local/share/Steam/steamapps/compatdata/\*/pfx" "$work/err" || fail "apply none: $(cat "$work/err")"
[ "$(cat "$work/out")" = "ルミエルノートはインストールされていません。" ] || fail "apply none: stdout $(cat "$work/out")"

# Several: exit 1 listing both, nothing applied.
home=$work/two
prefix "$home/.wine"
prefix "$home/.local/share/bottles/bottles/Lumi"
expect 0 "$tool" prefixes
cat >"$work/want" <<LIST
$home/.wine (Wine)
  InstallLocation  C:\\Games\\Lumi
  DisplayVersion   1.00
$home/.local/share/bottles/bottles/Lumi (Bottles)
  InstallLocation  C:\\Games\\Lumi
  DisplayVersion   1.00
LIST
cmp -s "$work/out" "$work/want" || fail "prefixes listing: $(diff "$work/want" "$work/out")"
expect 1 "$tool" apply --image "$work/none.exe"
grep -q "several Wine prefixes" "$work/err" && grep -q "^  $home/.wine (Wine)" "$work/err" &&
    grep -q "^  $home/.local/share/bottles/bottles/Lumi (Bottles)" "$work/err" || fail "apply several: $(cat "$work/err")"
# A prefix named by WINEPREFIX or --prefix is taken without a search.
expect 3 env WINEPREFIX="$home/.wine" "$tool" apply --image "$work/none.exe"
grep -q "prefix" "$work/err" && fail "WINEPREFIX set, yet searched: $(cat "$work/err")"
expect 3 "$tool" apply --prefix "$home/.wine" --image "$work/none.exe"

# One, in the second library of Steam: the patch goes there and says so.
home=$work/steam
lib=$work/disk/SteamLibrary
prefix "$home/.local/share/Steam/steamapps/compatdata/10/pfx" none
prefix "$lib/steamapps/compatdata/4242/pfx"
printf '"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n\t"1"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n' \
    "$home/.local/share/Steam" "$lib" >"$home/.local/share/Steam/steamapps/libraryfolders.vdf"
mkdir -p "$work/payload"
printf 'new data\n' >"$work/payload/data.bin"
HOME=$home "$tool" pack "$work/payload" -o "$work/p.qar" >/dev/null && HOME=$home "$tool" mkpe "$work/p.qar" -o "$work/p.exe" >/dev/null ||
    fail "making the patch image"
expect 0 "$tool" apply --no-sync --image "$work/p.exe"
grep -q "^lumipatch: using the Wine prefix $lib/steamapps/compatdata/4242/pfx (Steam app 4242)" "$work/err" ||
    fail "apply one: $(cat "$work/err")"
cmp -s "$lib/steamapps/compatdata/4242/pfx/drive_c/Games/Lumi/data.bin" "$work/payload/data.bin" || fail "apply one: file not installed"
expect 0 "$tool" prefixes
grep -qx "  DisplayVersion   1.01" "$work/out" || fail "version after apply: $(cat "$work/out")"

expect 64 "$tool" prefixes extra
finish cli_prefixes
