#!/usr/bin/env bash
# Demo of the Windows build under Wine: Patch.exe (x86-64, carrying demo/payload) patches
# the sample game installed in a fresh Wine prefix. It starts the program on a virtual
# display, presses Start, shows the message the program gave, and saves screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/demo-wine
if [ -z "${LUMI_DEMO_DISPLAY:-}" ]; then
  bash scripts/install-deps.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j "$(nproc)" --target Patch >/dev/null
  rm -rf "$out"
  mkdir -p "$out"
  export LUMI_DEMO_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0"
fi

. tests/wine-env.sh
export WINEPREFIX=$out/prefix WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
payload=$root/demo/payload
game="$WINEPREFIX/drive_c/Program Files/ルミエルノート"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
. tests/e2e/e2e_lib.sh

echo "== a fresh Wine prefix with the sample game installed"
"$WINE64" wineboot --init >/dev/null 2>&1 || true
"$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
mkdir -p "$game"
cp -r demo/installed/. "$game/"
"$WINE64" reg add "$key" /v InstallLocation /d 'C:\Program Files\ルミエルノート' /f >/dev/null 2>&1
"$WINE64" reg add "$key" /v DisplayVersion /d 1.00 /f >/dev/null 2>&1
"$WINESERVER" -w
cp build/win64/bin/Patch.exe "$WINEPREFIX/drive_c/Patch.exe"

echo "== Patch.exe: the dialog, then Start"
start_patch demo
dlg=$(wait_window '^ルミエルノート$')
echo "window: $(xdotool getwindowname "$dlg")"
shot "$dlg" patch-dialog.png
press Return
box=$(wait_window '^Patch$')
shot "$box" message.png
press Return
echo "exit code: $(wait_patch)"
"$PYTHON" - "$out/demo.log" <<'PY'
import re, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'trace:msgbox:MSGBOX_OnInit L"(.*)"', line)
    if m:
        print("message: " + re.sub(r'\\([0-9a-fA-F]{4})', lambda h: chr(int(h.group(1), 16)), m.group(1)))
PY

echo "== afterwards"
"$WINE64" reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep DisplayVersion
for f in readme.txt data/script.dat data/version.ini; do
  printf '%s: %s\n' "$f" "$(tr -d '\r' <"$game/$f")"
done
echo "-- uninst.log"
cat "$game/uninst.log"
"$WINESERVER" -k || true
echo "screenshots: build/demo-wine/patch-dialog.png, build/demo-wine/message.png"
