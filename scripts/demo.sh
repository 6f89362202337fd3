#!/usr/bin/env bash
# Demo of the whole patch road on Linux: packs the sample payload, wraps it in a PE image as
# the installer's archive resource, makes a Wine-style prefix with the sample game installed
# (files, uninst.log, uninstall entry in system.reg), applies the patch with
# `lumipatch apply` and shows what changed.
# With --wine it runs the Windows build, Patch.exe, under Wine instead (scripts/demo-wine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--wine" ]; then
  exec bash scripts/demo-wine.sh
fi
bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target lumipatch >/dev/null
tool=$PWD/build/linux/bin/lumipatch
work=$PWD/build/demo
rm -rf "$work"
mkdir -p "$work"

echo "== the payload: lumipatch pack demo/payload, then lumipatch list"
"$tool" pack demo/payload -o "$work/payload.arc"
"$tool" list "$work/payload.arc"

echo "== wrapped as resource IDR_ARCHIVE (type RT_RCDATA) of a PE image"
"$tool" mkpe "$work/payload.arc" -o "$work/Patch.exe"
"$tool" list "$work/Patch.exe" >/dev/null && echo "$work/Patch.exe holds the archive"

echo "== a prefix with the game installed"
prefix=$work/prefix
game="$prefix/drive_c/Program Files/ルミエルノート"
mkdir -p "$prefix/dosdevices" "$game"
ln -s ../drive_c "$prefix/dosdevices/c:"
cp -r demo/installed/. "$game/"
printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n' > "$prefix/system.reg"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
"$tool" reg set --create "$prefix" "$key" InstallLocation 'C:\Program Files\ルミエルノート'
"$tool" reg set "$prefix" "$key" DisplayVersion '1.00'
echo "DisplayVersion before: $("$tool" reg get "$prefix" "$key" DisplayVersion)"

echo "== lumipatch apply --image Patch.exe --prefix prefix"
set +e
"$tool" apply --image "$work/Patch.exe" --prefix "$prefix"
status=$?
set -e
echo "exit status: $status"

echo "== afterwards"
echo "DisplayVersion: $("$tool" reg get "$prefix" "$key" DisplayVersion)"
for f in readme.txt data/script.dat data/version.ini; do
  printf '%s: %s' "$f" "$(cat "$game/$f")"; echo
done
echo "-- uninst.log"
cat "$game/uninst.log"
echo "-- data/uninst.log"
cat "$game/data/uninst.log"
exit $status
