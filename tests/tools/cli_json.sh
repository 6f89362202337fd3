#!/bin/sh
# The --json outputs of list, prefixes, verify and apply --dry-run: each parses as JSON and
# holds what the plain output says, failures included, with the exit codes of the plain forms;
# and diagnostics on stderr in English where the kit's own texts are Japanese.
# usage: cli_json.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"
command -v python3 >/dev/null || { echo "SKIP: no python3"; exit 77; }

# check_json PYTHON-EXPRESSION: $work/out parses, and the expression over it (named d) holds.
check_json() {
    python3 -c '
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
ok = eval(sys.argv[2])
sys.exit(0 if ok else 1)' "$work/out" "$1" 2>"$work/pyerr" || fail "JSON check $1 on: $(cat "$work/out" "$work/pyerr")"
}

mkdir -p "$work/src/sub" "$work/src/データ"
printf 'hello "quoted" \\ back\n' >"$work/src/a.txt"
head -c 5000 /dev/zero >"$work/src/sub/zeros.bin"
printf 'note' >"$work/src/データ/ノート.txt"
expect 0 "$tool" pack "$work/src" -o "$work/a.qar" --encode qrisa-n --no-fallback --quiet
expect 0 "$tool" mkpe "$work/a.qar" -o "$work/a.exe"

# list --json: every entry of the plain listing, in its order, with sizes and the stored size.
for f in a.qar a.exe; do
    expect 0 "$tool" list "$work/$f"
    cut -d" " -f6- "$work/out" >"$work/plain-paths"
    expect 0 "$tool" list --json "$work/$f"
    check_json 'd["error"] is None and [e["path"] for e in d["entries"]] == open("'"$work/plain-paths"'", encoding="utf-8").read().splitlines()'
    check_json '[(e["kind"], e["size"]) for e in d["entries"] if e["path"] == "sub\\zeros.bin"] == [("file", 5000)]'
    check_json 'all(e["kind"] == "dir" and e["encoding"] is None and e["size"] == 0 for e in d["entries"] if e["path"].endswith("\\"))'
    check_json '[e["encoding"] for e in d["entries"] if e["path"] == "sub\\zeros.bin"] == ["qrisa-n"] and all(isinstance(e["stored"], int) for e in d["entries"])'
    check_json '[e["stored"] < 5000 for e in d["entries"] if e["path"] == "sub\\zeros.bin"] == [True]'
    check_json 'all(len(e["time"]) == 19 and isinstance(e["encode_type"], int) and isinstance(e["attributes"], int) for e in d["entries"])'
done

# verify --json: clean, then with a damaged entry (exit 1, the failure listed).
expect 0 "$tool" verify --json "$work/a.qar"
check_json 'd["checked"] == 3 and d["failed"] == 0 and d["failures"] == [] and d["error"] is None and d["file"].endswith("a.qar")'
cp "$work/a.qar" "$work/dmg.qar"
size=$(wc -c <"$work/dmg.qar")
# The archive ends with the last entry's content (データ\ノート.txt): one byte of it changed.
printf '\377' | dd of="$work/dmg.qar" bs=1 seek=$((size - 2)) conv=notrunc 2>/dev/null
expect 1 "$tool" verify "$work/dmg.qar"
cp "$work/out" "$work/plain-failures"
[ -s "$work/plain-failures" ] || fail "the damaged archive passed verify"
expect 1 "$tool" verify --json "$work/dmg.qar" --quiet
check_json 'd["failed"] == len(d["failures"]) >= 1 and ["%s: %s" % (f["path"], f["problem"]) for f in d["failures"]] == open("'"$work/plain-failures"'", encoding="utf-8").read().splitlines()'
# An archive whose last directory is cut off: error says why (the entries before it are
# listed and checked), and the document still parses.
head -c $((size - 120)) "$work/a.qar" >"$work/cut.qar"
expect 1 "$tool" verify --json "$work/cut.qar"
check_json '"damaged directory" in d["error"] and d["checked"] >= 1'
expect 1 "$tool" list --json "$work/cut.qar"
check_json '"damaged directory" in d["error"] and d["entries"][0]["path"] == "a.txt"'
grep -q 'damaged directory' "$work/err" || fail "list --json: the error is not on stderr too: $(cat "$work/err")"

# prefixes --json: none found (exit 2, the places searched), then one.
home=$work/home
HOME=$home XDG_DATA_HOME='' XDG_CONFIG_HOME='' expect 2 "$tool" prefixes --json
check_json 'd["prefixes"] == [] and any(p.endswith("/.wine") for p in d["searched"])'
pfx=$home/.wine
mkdir -p "$pfx/dosdevices" "$pfx/drive_c/Game/sub" "$pfx/drive_c/Game/データ"
ln -s ../drive_c "$pfx/dosdevices/c:"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' >"$pfx/system.reg"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
expect 0 "$tool" reg set --create "$pfx" "$key" InstallLocation 'C:\Game'
HOME=$home XDG_DATA_HOME='' XDG_CONFIG_HOME='' expect 0 "$tool" prefixes --json
check_json 'len(d["prefixes"]) == 1 and d["prefixes"][0]["path"] == "'"$pfx"'" and d["prefixes"][0]["install_location"] == "C:\\Game" and d["prefixes"][0]["display_version"] is None'

# apply --dry-run --json: the plan of the plain dry run, then a failing plan.
printf 'old' >"$pfx/drive_c/Game/a.txt"
expect 0 "$tool" apply --dry-run --image "$work/a.exe" --prefix "$pfx"
cp "$work/out" "$work/plain-plan"
expect 0 "$tool" apply --dry-run --json --image "$work/a.exe" --prefix "$pfx"
check_json 'd["outcome"] == 0 and d["result"] == "applied" and d["version"] == "1.01" and d["failure"] is None and ["\t".join([f["action"], str(f["size"]), f["target"], f["log"] or "-"]) for f in d["files"]] == open("'"$work/plain-plan"'", encoding="utf-8").read().splitlines()'
check_json '[f["action"] for f in d["files"] if f["target"] == "C:\\Game\\a.txt"] == ["replace"]'
check_json 'd["directories"] == [] and d["removals"] == []'
rmdir "$pfx/drive_c/Game/sub"
printf 'a file where a directory goes' >"$pfx/drive_c/Game/sub"
expect 1 "$tool" apply --dry-run --json --image "$work/a.exe" --prefix "$pfx"
check_json 'd["outcome"] == 1 and d["result"] == "failed" and "sub" in d["failure"]'
# The search finds no prefix: still one document, with the exit code 2.
HOME=$work/nohome XDG_DATA_HOME='' XDG_CONFIG_HOME='' WINEPREFIX='' expect 2 env -u WINEPREFIX "$tool" apply --dry-run --json --image "$work/a.exe"
check_json 'd["outcome"] == 2 and d["result"] == "not-installed" and d["files"] == []'
expect 64 "$tool" apply --json --image "$work/a.exe" --prefix "$pfx"
expect 64 "$tool" prefixes --json extra

# Diagnostics on stderr are English even where the kit's own status text is Japanese: an
# image whose archive resource is renamed.
python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
name = "IDR_ARCHIVE".encode("utf-16-le")
assert data.count(name) == 1
open(sys.argv[2], "wb").write(data.replace(name, "IDR_ARCHIVX".encode("utf-16-le")))' "$work/a.exe" "$work/renamed.exe" ||
    fail "resource name not found in a.exe"
expect 1 "$tool" list "$work/renamed.exe"
grep -qx "lumipatch: $work/renamed.exe: PE image without its archive resource: resource name not found" "$work/err" ||
    fail "renamed resource: $(cat "$work/err")"
# A dry run in a prefix without the game: the outcome on stderr in English.
mkdir -p "$work/empty/dosdevices" "$work/empty/drive_c"
printf 'WINE REGISTRY Version 2\n\n' >"$work/empty/system.reg"
expect 2 "$tool" apply --dry-run --image "$work/a.exe" --prefix "$work/empty"
[ "$(head -n 1 "$work/err")" = "lumipatch: apply: the game is not installed in this Wine prefix" ] ||
    fail "dry run, not installed: $(cat "$work/err")"
LC_ALL=C grep -q '[^ -~]' "$work/err" && fail "dry run, not installed: not English: $(cat "$work/err")"
finish cli_json
