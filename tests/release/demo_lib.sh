# Shared by the release checks (sourced): the demo patch and a Wine-style prefix with the
# demo game installed, made the way scripts/demo.sh makes them.
# shellcheck shell=sh
demo_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'

# make_demo_patch TOOL SOURCE-DIR OUT: OUT/Patch.exe carries demo/payload.
make_demo_patch() {
    "$1" pack "$2/demo/payload" -o "$3/payload.arc" &&
        "$1" mkpe "$3/payload.arc" -o "$3/Patch.exe" &&
        rm -f "$3/payload.arc"
}

# make_demo_prefix TOOL SOURCE-DIR PREFIX: the game of demo/installed, version 1.00, in PREFIX.
make_demo_prefix() {
    demo_game="$3/drive_c/Program Files/ルミエルノート"
    mkdir -p "$3/dosdevices" "$demo_game" &&
        ln -s ../drive_c "$3/dosdevices/c:" &&
        cp -r "$2/demo/installed/." "$demo_game/" &&
        printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n' >"$3/system.reg" &&
        "$1" reg set --create "$3" "$demo_key" InstallLocation 'C:\Program Files\ルミエルノート' &&
        "$1" reg set "$3" "$demo_key" DisplayVersion '1.00'
}

# check_demo_applied TOOL SOURCE-DIR PREFIX: the payload's files are in place and recorded.
check_demo_applied() {
    demo_game="$3/drive_c/Program Files/ルミエルノート"
    (cd "$2/demo/payload" && find . -type f) | while read -r f; do
        cmp -s "$2/demo/payload/$f" "$demo_game/$f" || { echo "not applied: $f"; return 1; }
    done || return 1
    [ "$("$1" reg get "$3" "$demo_key" DisplayVersion)" != "1.00" ] || { echo "DisplayVersion unchanged"; return 1; }
}
