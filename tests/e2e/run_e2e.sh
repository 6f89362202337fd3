#!/usr/bin/env bash
# End-to-end test of Patch.exe under wine64 on a virtual X display: the dialog, its message
# boxes, the version dialog, the patch of an installed game and the unattended mode.
#
# usage: run_e2e.sh PATCH_EXE PAYLOAD_DIR OUT_DIR [LUMIPATCH]
# With LUMIPATCH (a build of lumipatch for this machine) `mkpatch` is tried too.
# OUT_DIR receives the wine prefix, the logs and the screenshots (patch-dialog.png,
# version-dialog.png, message-*.png, and with LUMIPATCH patch-idle.png, patch-running.png
# and patch-running-moved.png of a large patch while it runs). Needs wine64, Xvfb,
# xdotool, xwininfo, ImageMagick's import and compare, python3 and the ja_JP.UTF-8 locale.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 PATCH_EXE PAYLOAD_DIR OUT_DIR [LUMIPATCH]" >&2
  exit 64
fi
here=$(cd "$(dirname "$0")" && pwd)
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
payload=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
tool=${4:+$(cd "$(dirname "$4")" && pwd)/$(basename "$4")}

# Run again inside a virtual X server of our own.
if [ -z "${LUMI_E2E_DISPLAY:-}" ]; then
  export LUMI_E2E_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$exe" "$payload" "$out" ${tool:+"$tool"}
fi

. "$here/../wine-env.sh"
export WINEPREFIX=$out/prefix WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
. "$here/e2e_lib.sh"

title="ルミエルノート"
version_title="ルミエルノートパッチのバージョン"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'
game=$WINEPREFIX/drive_c/Games/Lumiel
msg_not_installed="ルミエルノートはインストールされていません。"
msg_applied="パッチを適用しました。"

rm -rf "$WINEPREFIX" "$out"/*.png "$out"/*.log
mkdir -p "$WINEPREFIX"
"$WINE64" wineboot --init >/dev/null 2>&1 || true
# Wine draws the windows' frames and captions itself: there is no window manager.
"$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
"$WINESERVER" -w
cp "$exe" "$WINEPREFIX/drive_c/Patch.exe"
check_resources "$exe"
# The caption of message boxes is the executable's name without extension.
box_title=Patch

echo "== 1: no uninstall entry, Start then Exit"
start_patch case1
dlg=$(wait_window "^$title\$")
check_eq "patch dialog title" "$title" "$(xdotool getwindowname "$dlg")"
shot "$dlg" patch-dialog.png
press Return
box=$(wait_window "^$box_title\$")
shot "$box" message-not-installed.png
press Return
wait_gone "$box"
sleep 1
# The dialog stays open; Start asks again.
xdotool search --name "^$title\$" >/dev/null || fail "the dialog closed after the not-installed message"
press Return
box=$(wait_window "^$box_title\$")
press Return
wait_gone "$box"
press Escape
check_eq "exit code" 0 "$(wait_patch)"
check_messages case1 "$msg_not_installed" "$msg_not_installed"
[ ! -e "$game" ] || fail "the game directory appeared"
! "$WINE64" reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry appeared"

echo "== 2: system menu item 16 opens the version dialog"
start_patch case2
dlg=$(wait_window "^$title\$")
press alt+space
sleep 1
press Up
press Return
about=$(wait_window "^$version_title\$")
check_eq "version dialog title" "$version_title" "$(xdotool getwindowname "$about")"
shot "$about" version-dialog.png
press Return
wait_gone "$about"
press Escape
check_eq "exit code" 0 "$(wait_patch)"
check_messages case2

echo "== 3: installed game, Start applies the patch"
install_game
start_patch case3
dlg=$(wait_window "^$title\$")
press Return
box=$(wait_window "^$box_title\$")
shot "$box" message-applied.png
press Return
check_eq "exit code" 0 "$(wait_patch)"
check_messages case3 "$msg_applied"
check_patched

echo "== 4: unattended, not installed and installed"
remove_game
run_silent case4a
check_eq "exit code of /S without installation" 2 "$(cat "$out/case4a.rc")"
check_messages case4a
[ ! -e "$game" ] || fail "the game directory appeared"
install_game
run_silent case4b
check_eq "exit code of /S with installation" 0 "$(cat "$out/case4b.rc")"
check_messages case4b
check_patched

echo "== 5: a damaged archive resource: payload not found"
damage_archive "$exe" "$WINEPREFIX/drive_c/Patch.exe"
run_silent case5a
check_eq "exit code of /S with a damaged archive" 3 "$(cat "$out/case5a.rc")"
start_patch case5b
dlg=$(wait_window "^$title\$")
press Return
box=$(wait_window "^$box_title\$")
press Return
check_eq "exit code" 0 "$(wait_patch)"
check_messages case5b "パッチデータが見つかりません。"
cp "$exe" "$WINEPREFIX/drive_c/Patch.exe"

if [ -n "$tool" ]; then
  echo "== 6: lumipatch mkpatch puts another payload into Patch.exe"
  rm -rf "$out/payload2"
  mkdir -p "$out/payload2/data"
  printf 'second payload\r\n' >"$out/payload2/extra.txt"
  printf 'deep file\r\n' >"$out/payload2/data/新しい.dat"
  "$tool" mkpatch "$out/payload2" -o "$WINEPREFIX/drive_c/Patch.exe" --base "$exe" || fail "mkpatch failed"
  check_resources "$WINEPREFIX/drive_c/Patch.exe"
  payload=$out/payload2
  install_game
  run_silent case6
  check_eq "exit code of /S with the new payload" 0 "$(cat "$out/case6.rc")"
  check_patched

  echo "== 7: mkpatch refuses unsuitable bases and leaves no output"
  head -c 1000 "$exe" >"$out/truncated.exe"
  self_referring_resources "$exe" "$out/looping.exe"
  for bad in truncated looping; do
    rc=0
    "$tool" mkpatch "$out/payload2" -o "$out/$bad-out.exe" --base "$out/$bad.exe" 2>"$out/$bad.err" || rc=$?
    check_eq "mkpatch exit code with the $bad base" 1 "$rc"
    [ ! -e "$out/$bad-out.exe" ] || fail "mkpatch wrote an output from the $bad base"
  done
fi

if [ -n "$tool" ]; then
  echo "== 8: a large payload: the dialog answers and shows its progress while the patch runs"
  rm -rf "$out/payload3"
  mkdir -p "$out/payload3/data"
  for i in $(seq 1 "${LUMI_E2E_LARGE_PARTS:-2}"); do
    head -c 32M /dev/zero >"$out/payload3/data/part$i.bin"
  done
  printf 'large payload\r\n' >"$out/payload3/readme.txt"
  "$tool" mkpatch "$out/payload3" -o "$WINEPREFIX/drive_c/Patch.exe" --base "$exe" || fail "mkpatch of the large payload failed"
  payload=$out/payload3
  install_game
  # Each progress step (a raw entry is copied in 8 MiB steps: about ten steps here) is made
  # to last 750 ms, so that the patch outlasts the checks below however fast the machine is.
  export LUMI_TEST_PROGRESS_PAUSE_MS=750
  start_patch case8
  unset LUMI_TEST_PROGRESS_PAUSE_MS
  dlg=$(wait_window "^$title\$")
  shot "$dlg" patch-idle.png
  press Return
  sleep 1
  shot "$dlg" patch-running.png
  # Escape (Exit, the close box) is refused and Enter cannot start a second patch meanwhile.
  press Escape
  press Return
  # Moved while it runs: a window that answers repaints at its new place.
  xdotool windowmove "$dlg" 300 200
  sleep 1
  shot "$dlg" patch-running-moved.png
  ! xdotool search --onlyvisible --name "^$box_title\$" >/dev/null 2>&1 || fail "the patch ended too soon to be watched"
  xdotool search --onlyvisible --name "^$title\$" >/dev/null || fail "the dialog closed while the patch ran"
  eval "$(xdotool getwindowgeometry --shell "$dlg")"
  check_eq "dialog position after the move" "300,200" "$X,$Y"
  box=$(wait_window "^$box_title\$")
  shot "$box" message-applied-large.png
  press Return
  check_eq "exit code" 0 "$(wait_patch)"
  check_messages case8 "$msg_applied"
  check_patched
  # The running dialog differs from the idle one (progress line and bar), and it painted
  # itself after the move: the two running shots differ only where the progress moved on.
  pixels=$(identify -format '%[fx:w*h]' "$out/patch-idle.png")
  changed() { compare -metric AE "$out/$1" "$out/$2" null: 2>&1 | cut -d' ' -f1 || true; }
  idle_running=$(changed patch-idle.png patch-running.png)
  running_moved=$(changed patch-running.png patch-running-moved.png)
  echo "pixels: $pixels; idle/running differ in $idle_running, running/moved in $running_moved"
  [ "$idle_running" -gt 200 ] || fail "no progress shown while the patch runs"
  [ "$running_moved" -gt 0 ] || fail "the progress did not move on"
  [ "$running_moved" -lt $((pixels / 10)) ] || fail "the dialog did not repaint after the move"
fi

if [ -n "${LUMI_E2E_HOLDFILE:-}" ]; then
  echo "== 9: a game file held open by another program: nothing changes; once closed, the patch applies"
  payload=$(cd "$2" && pwd)
  install_game
  cp "$exe" "$WINEPREFIX/drive_c/Patch.exe"
  cp "$LUMI_E2E_HOLDFILE" "$WINEPREFIX/drive_c/holdfile.exe"
  game_files() { (cd "$game" && find . | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
  before=$(game_files)
  marker=$WINEPREFIX/drive_c/held.marker
  rm -f "$marker"
  (cd "$WINEPREFIX/drive_c" && exec "$WINE64" holdfile.exe 'C:\Games\Lumiel\readme.txt' 'C:\held.marker') \
    2>"$out/case9-hold.log" &
  hold_pid=$!
  for _ in $(seq 1 300); do [ -e "$marker" ] && break; sleep 0.2; done
  [ -e "$marker" ] || fail "the helper did not take hold of readme.txt"
  run_silent case9a
  # Found before anything is written: the outcome of files in use.
  check_eq "exit code of /S while readme.txt is held" 6 "$(cat "$out/case9a.rc")"
  check_eq "the game while readme.txt is held" "$before" "$(game_files)"
  "$WINE64" reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -Eq 'DisplayVersion[[:space:]]+REG_SZ[[:space:]]+1\.00$' \
    || fail "DisplayVersion changed by a failed patch"
  rm -f "$marker"
  hold_rc=0
  wait "$hold_pid" || hold_rc=$?
  check_eq "exit code of the helper" 0 "$hold_rc"
  run_silent case9b
  check_eq "exit code of /S once readme.txt is closed" 0 "$(cat "$out/case9b.rc")"
  check_patched
  [ -z "$(find "$game" -name '~$*')" ] || fail "files of the patch left behind: $(find "$game" -name '~$*')"
fi

"$WINESERVER" -k || true
echo "e2e: all passed; screenshots in $out"
