#!/usr/bin/env bash
# End-to-end test of Patch.exe under wine64 on a virtual X display: the dialog, its message
# boxes, the version dialog, the patch of an installed game, the unattended mode, the
# options (/?, /D=, /FORCE, /LOG=, unknown ones) and the folder dialog.
#
# usage: run_e2e.sh PATCH_EXE PAYLOAD_DIR OUT_DIR [LUMIPATCH]
# With LUMIPATCH (a build of lumipatch for this machine) `mkpatch` is tried too, with an
# Authenticode-signed result, and a large patch is watched, cancelled and shown at 150 %.
# OUT_DIR receives the wine prefix, the logs and the screenshots (patch-dialog.png,
# version-dialog.png, folder-dialog.png, message-*.png, and with LUMIPATCH patch-idle.png,
# patch-running.png, patch-running-moved.png, patch-before-cancel.png,
# patch-cancelled.png, patch-idle-150.png and patch-running-150.png). Needs wine64, Xvfb,
# xdotool, xwininfo, ImageMagick's import, compare and convert, python3 with pefile,
# openssl, osslsigncode and the ja_JP.UTF-8 locale.
set -euo pipefail
# A command that fails outside a check ends the run: say which one.
trap 'echo "e2e: FAIL: line $LINENO: $BASH_COMMAND (exit $?)" >&2' ERR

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
# The dialog's form of it offers the folder dialog.
ask_not_installed="$msg_not_installed\\n\\nインストール先のフォルダーを選びますか?"
msg_applied="パッチを適用しました。"
msg_cancel_question="パッチの適用を中止しますか?\\n中止すると、インストール先は元のままになります。"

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
# It opens in the middle of the screen (1024 x 768, no task bar).
eval "$(xdotool getwindowgeometry --shell "$dlg")"
[ $(((1024 - WIDTH) / 2 - X)) -ge -2 ] && [ $(((1024 - WIDTH) / 2 - X)) -le 2 ] &&
  [ $(((768 - HEIGHT) / 2 - Y)) -ge -2 ] && [ $(((768 - HEIGHT) / 2 - Y)) -le 2 ] ||
  fail "the dialog is not centred: ${WIDTH}x$HEIGHT at $X,$Y"
echo "ok: the dialog is centred (${WIDTH}x$HEIGHT at $X,$Y)"
press Return
box=$(wait_window "^$box_title\$")
shot "$box" message-not-installed.png
# No: no folder is chosen.
press n
wait_gone "$box"
sleep 1
# The dialog stays open, looking as before Start (the guide back in its place); Start asks again.
xdotool search --name "^$title\$" >/dev/null || fail "the dialog closed after the not-installed message"
shot "$dlg" patch-dialog-again.png
# (The client area below the caption: the caption may not be active again yet.)
for f in patch-dialog patch-dialog-again; do convert "$out/$f.png" -crop +0+24 +repage "$out/$f-client.png"; done
again=$(compare -metric AE "$out/patch-dialog-client.png" "$out/patch-dialog-again-client.png" null: 2>&1 | cut -d' ' -f1 || true)
echo "the dialog after the message differs from the first look in $again pixels"
[ "$again" -lt 50 ] || fail "the dialog does not look as before Start"
press Return
box=$(wait_window "^$box_title\$")
press n
wait_gone "$box"
press Escape
check_eq "exit code (the outcome's: not installed)" 2 "$(wait_patch)"
check_messages case1 "$ask_not_installed" "$ask_not_installed"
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
# It opens in the middle of its owner, the patch dialog.
eval "$(xdotool getwindowgeometry --shell "$dlg")"
owner_cx=$((X + WIDTH / 2)) owner_cy=$((Y + HEIGHT / 2))
eval "$(xdotool getwindowgeometry --shell "$about")"
[ $((X + WIDTH / 2 - owner_cx)) -ge -2 ] && [ $((X + WIDTH / 2 - owner_cx)) -le 2 ] &&
  [ $((Y + HEIGHT / 2 - owner_cy)) -ge -2 ] && [ $((Y + HEIGHT / 2 - owner_cy)) -le 2 ] ||
  fail "the version dialog is not centred on the patch dialog"
echo "ok: the version dialog is centred on the patch dialog"
press Return
wait_gone "$about"
press Escape
check_eq "exit code (closed without patching)" 1 "$(wait_patch)"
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

echo "== 5: a damaged archive resource: the manifest tells that the program is damaged"
damage_archive "$exe" "$WINEPREFIX/drive_c/Patch.exe"
run_silent case5a
check_eq "exit code of /S with a damaged archive" 4 "$(cat "$out/case5a.rc")"
start_patch case5b
dlg=$(wait_window "^$title\$")
press Return
box=$(wait_window "^$box_title\$")
shot "$box" message-damaged.png
press Return
check_eq "exit code (the outcome's: damaged)" 4 "$(wait_patch)"
# The outcome's line, then its cause: the program's own file is damaged.
case $(messages_of case5b) in 'パッチデータが壊れています。パッチをもう一度ダウンロードしてください。\n\n対象: C:\\Patch.exe\n原因: '*) ;;
  *) fail "the damaged-program box shows: $(messages_of case5b)" ;; esac
cp "$exe" "$WINEPREFIX/drive_c/Patch.exe"

echo "== 5c: an installation newer than the patch: wrong version, nothing changes"
install_game
"$WINE64" reg add "$key" /v DisplayVersion /d 2.50 /f >/dev/null 2>&1
"$WINESERVER" -w
game_before=$(cd "$game" && find . -type f -exec sha256sum {} + | LC_ALL=C sort)
run_silent case5c
check_eq "exit code of /S with a newer installation" 5 "$(cat "$out/case5c.rc")"
# The dialog names both versions and asks whether to patch anyway; No, the default, keeps
# the installation as it is. (Wine's trace shows the start of the question; the unit test
# reads all of it.)
ask_wrong_version="インストールされているバージョン（2.50）にはこのパッチを適用できません。\\nこのパッチの対象: 1.01 までのバージョン"
start_patch case5d
dlg=$(wait_window "^$title\$")
press Return
box=$(wait_window "^$box_title\$")
shot "$box" message-wrong-version.png
press Return
check_eq "exit code (the outcome's: wrong version)" 5 "$(wait_patch)"
case $(messages_of case5d) in "$ask_wrong_version"*) ;; *) fail "the wrong-version question shows: $(messages_of case5d)" ;; esac
[ "$(messages_of case5d | wc -l)" = 1 ] || fail "the refused patch showed more than its question: $(messages_of case5d)"
check_eq "the newer installation after the refused patch" "$game_before" \
  "$(cd "$game" && find . -type f -exec sha256sum {} + | LC_ALL=C sort)"
"$WINE64" reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -Eq 'DisplayVersion[[:space:]]+REG_SZ[[:space:]]+2\.50$' \
  || fail "DisplayVersion changed by a refused patch"

echo "== 5e: the player patches the newer installation anyway (Yes), then /S /FORCE does"
start_patch case5e
dlg=$(wait_window "^$title\$")
press Return
box=$(wait_window "^$box_title\$")
press y
wait_gone "$box"
box=$(wait_window "^$box_title\$")
shot "$box" message-applied-anyway.png
press Return
check_eq "exit code of the patch the player forced" 0 "$(wait_patch)"
case $(messages_of case5e | head -1) in "$ask_wrong_version"*) ;; *) fail "the wrong-version question shows: $(messages_of case5e)" ;; esac
check_eq "the message after Yes" "$msg_applied" "$(messages_of case5e | tail -n +2)"
check_patched
install_game
"$WINE64" reg add "$key" /v DisplayVersion /d 2.50 /f >/dev/null 2>&1
"$WINESERVER" -w
run_silent case5f /FORCE
check_eq "exit code of /S /FORCE with a newer installation" 0 "$(cat "$out/case5f.rc")"
check_messages case5f
check_patched
install_game

echo "== 10: /? shows the options; unknown options are refused (silently with /S)"
install_game
before=$(game_files)
start_patch case10a '/?'
box=$(wait_window "^$box_title\$")
shot "$box" message-help.png
press Return
check_eq "exit code of /?" 0 "$(wait_patch)"
# Wine's trace shows the start of a long text (the unit test reads all of it).
help=$(messages_of case10a)
case $help in "使い方: Patch.exe [オプション]\n\n/S\t"*) ;; *) fail "the /? box shows: $help" ;; esac
start_patch case10b /X
box=$(wait_window "^$box_title\$")
press Return
check_eq "exit code of an unknown option" 64 "$(wait_patch)"
case $(messages_of case10b) in "不明なオプションです: /X\n\n使い方: "*) ;; *) fail "the refusal shows: $(messages_of case10b)" ;; esac
run_silent case10c /LOG=
check_eq "exit code of /S with an option without its value" 64 "$(cat "$out/case10c.rc")"
check_messages case10c
check_eq "the game after refused options" "$before" "$(game_files)"

echo "== 11: /D names the installation, /LOG records the run"
install_game
run_silent case11a '/D=C:\Games\Lumiel' '/LOG=C:\patch run.log'
check_eq "exit code of /S /D= /LOG=" 0 "$(cat "$out/case11a.rc")"
check_patched
runlog=$WINEPREFIX/drive_c/patch\ run.log
[ "$(head -c 3 "$runlog" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "the log does not start as UTF-8"
iconv -f UTF-8 -t UTF-8 "$runlog" >/dev/null || fail "the log is not UTF-8"
tr -d '\r' <"$runlog" | sed '1s/^\xEF\xBB\xBF//' >"$out/case11a.txt"
for line in "Patch 1.01 (ルミエルノート)" 'installation directory given: C:\Games\Lumiel' \
    'installation: C:\Games\Lumiel\' 'installed version: 1.00' 'file: C:\Games\Lumiel\readme.txt: replaced' \
    'file: C:\Games\Lumiel\data\script.dat: added' "outcome: パッチを適用しました。" 'exit code: 0'; do
  grep -qxF "$line" "$out/case11a.txt" || fail "the log lacks the line: $line"
done
echo "ok: the log records the run"
# Without an uninstall entry the directory still serves, when it looks like the game's.
install_game
"$WINE64" reg delete "$key" /f >/dev/null 2>&1
"$WINESERVER" -w
run_silent case11b '/D=C:\Games\Lumiel'
check_eq "exit code of /S /D= without an uninstall entry" 0 "$(cat "$out/case11b.rc")"
cmp -s "$payload/readme.txt" "$game/readme.txt" || fail "/D= did not patch the directory"
! "$WINE64" reg query "$key" >/dev/null 2>&1 || fail "/D= made an uninstall entry"
# A directory that is not the game's is refused, unless /FORCE; a missing one always.
mkdir -p "$WINEPREFIX/drive_c/Other/data"
run_silent case11c '/D=C:\Other' '/LOG=C:\refused.log'
check_eq "exit code of /S /D= with another directory" 2 "$(cat "$out/case11c.rc")"
[ -z "$(ls -A "$WINEPREFIX/drive_c/Other/data")" ] || fail "the other directory was written to"
grep -q '^refused: ' "$WINEPREFIX/drive_c/refused.log" || fail "the log does not say why /D= was refused"
start_patch case11d '/D=C:\Other'
box=$(wait_window "^$box_title\$")
press Return
check_eq "exit code of /D= with another directory" 2 "$(wait_patch)"
# (Wine's trace writes a backslash twice.)
case $(messages_of case11d) in "指定されたフォルダーは"*'C:\\Other\n'*) ;; *) fail "the refusal shows: $(messages_of case11d)" ;; esac
run_silent case11e '/D=C:\Nowhere' /FORCE
check_eq "exit code of /S /D= with a missing directory" 2 "$(cat "$out/case11e.rc")"
run_silent case11f '/D=C:\Other' /FORCE
check_eq "exit code of /S /D= /FORCE with another directory" 0 "$(cat "$out/case11f.rc")"
cmp -s "$payload/readme.txt" "$WINEPREFIX/drive_c/Other/readme.txt" || fail "/FORCE did not patch the directory"
rm -rf "$WINEPREFIX/drive_c/Other"

echo "== 12: not installed: the folder is chosen in the folder dialog, then Start applies"
install_game
"$WINE64" reg delete "$key" /f >/dev/null 2>&1
"$WINESERVER" -w
start_patch case12
dlg=$(wait_window "^$title\$")
press Return
box=$(wait_window "^$box_title\$")
press y
folders=$(wait_window "^フォルダーの参照\$")
# It opens at C:\Program Files: up to C:, into it, to Games, into it, to Lumiel.
press Left
press Right
press Right
xdotool type --delay 100 Games
sleep 0.5
press Right
press Right
shot "$folders" folder-dialog.png
press Return
wait_gone "$folders"
sleep 1
shot "$dlg" patch-folder-chosen.png
xdotool search --onlyvisible --name "^$title\$" >/dev/null || fail "the dialog closed after the folder was chosen"
press Return
box=$(wait_window "^$box_title\$")
press Return
check_eq "exit code after choosing the folder" 0 "$(wait_patch)"
check_messages case12 "$ask_not_installed" "$msg_applied"
cmp -s "$payload/readme.txt" "$game/readme.txt" || fail "the chosen folder was not patched"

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
  echo "== 15: a Patch.exe made by mkpatch, signed with Authenticode, verifies and applies"
  rm -rf "$out/sign"
  mkdir -p "$out/sign"
  # A certificate of our own, valid for a day.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/sign/key.pem" -out "$out/sign/cert.pem" -days 1 \
    -subj "/CN=Lumiel Patch Test" >"$out/sign/openssl.log" 2>&1 || fail "openssl could not make a certificate"
  "$tool" mkpatch "$payload" -o "$out/sign/unsigned.exe" --base "$exe" || fail "mkpatch failed"
  osslsigncode sign -certs "$out/sign/cert.pem" -key "$out/sign/key.pem" -n "ルミエルノート 修正プログラム" -h sha256 \
    -in "$out/sign/unsigned.exe" -out "$out/sign/Patch.exe" >"$out/sign/sign.log" 2>&1 || fail "osslsigncode sign failed"
  osslsigncode verify -CAfile "$out/sign/cert.pem" "$out/sign/Patch.exe" >"$out/sign/verify.log" 2>&1 ||
    fail "the signature does not verify: $(tail -3 "$out/sign/verify.log")"
  grep -q '^Signature verification: ok' "$out/sign/verify.log" || fail "osslsigncode verify did not say ok"
  "$PYTHON" - "$out/sign/Patch.exe" <<'EOF' || fail "the signed program's checksum or certificate table is wrong"
import sys
import pefile
pe = pefile.PE(sys.argv[1])
cert = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
size = len(pe.__data__)
assert cert.Size > 0 and cert.VirtualAddress + cert.Size == size, (cert.VirtualAddress, cert.Size, size)
assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum(), (hex(pe.OPTIONAL_HEADER.CheckSum), hex(pe.generate_checksum()))
print("ok: checksum %#x, certificate table of %d bytes at the end" % (pe.OPTIONAL_HEADER.CheckSum, cert.Size))
EOF
  check_resources "$out/sign/Patch.exe"
  cp "$out/sign/Patch.exe" "$WINEPREFIX/drive_c/Patch.exe"
  install_game
  run_silent case15
  check_eq "exit code of the signed Patch.exe /S" 0 "$(cat "$out/case15.rc")"
  check_patched
  # A signed program serves as the base of another payload (its signature is dropped).
  "$tool" mkpatch "$payload" -o "$out/sign/again.exe" --base "$out/sign/Patch.exe" || fail "mkpatch on a signed base failed"
  cp "$exe" "$WINEPREFIX/drive_c/Patch.exe"
fi

if [ -n "$tool" ]; then
  echo "== 8: a large payload: the dialog answers and shows its progress while the patch runs"
  rm -rf "$out/payload3"
  mkdir -p "$out/payload3/data"
  for i in $(seq 1 "${LUMI_E2E_LARGE_PARTS:-2}"); do
    head -c 32M /dev/zero >"$out/payload3/data/part$i.bin"
  done
  printf 'large payload\r\n' >"$out/payload3/readme.txt"
  # Stored (--store): the zeros would shrink to almost nothing, and the steps below count on
  # raw entries copied piece by piece.
  "$tool" mkpatch --store "$out/payload3" -o "$WINEPREFIX/drive_c/Patch.exe" --base "$exe" || fail "mkpatch of the large payload failed"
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
  # Exit has become Cancel, and asks first: No lets the patch go on.
  press Escape
  question=$(wait_window "^$box_title\$")
  shot "$question" message-cancel-question.png
  press n
  wait_gone "$question"
  shot "$dlg" patch-running.png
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
  check_messages case8 "$msg_cancel_question" "$msg_applied"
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

  echo "== 13: Cancel while the large patch prepares: the old installation, byte for byte"
  install_game
  before=$(game_files)
  export LUMI_TEST_PROGRESS_PAUSE_MS=750
  start_patch case13 '/LOG=C:\cancel.log'
  unset LUMI_TEST_PROGRESS_PAUSE_MS
  dlg=$(wait_window "^$title\$")
  press Return
  sleep 1.5
  shot "$dlg" patch-before-cancel.png
  # Exit has become Cancel; Esc presses it, and Yes confirms.
  press Escape
  question=$(wait_window "^$box_title\$")
  press y
  wait_gone "$question"
  box=$(wait_window "^$box_title\$")
  shot "$box" message-cancelled.png
  # Behind the error box the bar is back at its start (the blue of its filled part is gone).
  shot "$dlg" patch-cancelled.png
  bar_pixels() { convert "$out/$1" -fuzz 8% -fill black +opaque 'srgb(48,150,250)' -fill white +opaque black \
    -format '%[fx:round(mean*w*h)]' info:; }
  echo "filled bar pixels: $(bar_pixels patch-before-cancel.png) before Cancel, $(bar_pixels patch-cancelled.png) at the error"
  [ "$(bar_pixels patch-before-cancel.png)" -gt 1000 ] || fail "no bar seen before Cancel"
  [ "$(bar_pixels patch-cancelled.png)" -lt 500 ] || fail "the bar was not reset when the error box showed"
  press Return
  check_eq "exit code after Cancel" 1 "$(wait_patch)"
  check_eq "the game after Cancel" "$before" "$(game_files)"
  "$WINE64" reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -Eq 'DisplayVersion[[:space:]]+REG_SZ[[:space:]]+1\.00$' \
    || fail "DisplayVersion changed by a cancelled patch"
  case $(messages_of case13 | tail -n +2) in "パッチ適用中にエラーが発生しました。\n\n"*) ;; *) fail "the Cancel box shows: $(messages_of case13)" ;; esac
  tr -d '\r' <"$WINEPREFIX/drive_c/cancel.log" >"$out/case13.txt"
  grep -qx 'exit code: 1' "$out/case13.txt" || fail "the log does not record the cancelled run"
  grep -q '^cancelled while preparing; the last file begun: C:\\Games\\Lumiel\\' "$out/case13.txt" ||
    fail "the log does not say where the run was cancelled"
  ! grep -q ': \(added\|replaced\|failed\)$' "$out/case13.txt" || fail "the log of the cancelled run lists a changed file"

  echo "== 14: the dialog at 150 % (LogPixels 144), idle and while it runs"
  install_game
  "$WINE64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
  "$WINESERVER" -w
  export LUMI_TEST_PROGRESS_PAUSE_MS=750
  start_patch case14
  unset LUMI_TEST_PROGRESS_PAUSE_MS
  dlg=$(wait_window "^$title\$")
  shot "$dlg" patch-idle-150.png
  eval "$(xdotool getwindowgeometry --shell "$dlg")"
  echo "dialog at 150 %: ${WIDTH}x$HEIGHT"
  [ "$WIDTH" -gt 600 ] || fail "the dialog did not grow with the DPI (${WIDTH}x$HEIGHT)"
  press Return
  sleep 2
  shot "$dlg" patch-running-150.png
  box=$(wait_window "^$box_title\$")
  press Return
  check_eq "exit code at 150 %" 0 "$(wait_patch)"
  check_patched
  "$WINE64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
  "$WINESERVER" -w
fi

if [ -n "${LUMI_E2E_HOLDFILE:-}" ]; then
  echo "== 9: a game file held open by another program: nothing changes; once closed, the patch applies"
  payload=$(cd "$2" && pwd)
  install_game
  cp "$exe" "$WINEPREFIX/drive_c/Patch.exe"
  cp "$LUMI_E2E_HOLDFILE" "$WINEPREFIX/drive_c/holdfile.exe"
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

  echo "== 16: the dialog with a game file held: the message names the file and offers Retry, which applies once it is let go"
  install_game
  before=$(game_files)
  rm -f "$marker"
  (cd "$WINEPREFIX/drive_c" && exec "$WINE64" holdfile.exe 'C:\Games\Lumiel\readme.txt' 'C:\held.marker') \
    2>"$out/case16-hold.log" &
  hold_pid=$!
  for _ in $(seq 1 300); do [ -e "$marker" ] && break; sleep 0.2; done
  [ -e "$marker" ] || fail "the helper did not take hold of readme.txt"
  start_patch case16 '/LOG=C:\held.log'
  dlg=$(wait_window "^$title\$")
  press Return
  box=$(wait_window "^$box_title\$")
  shot "$box" message-files-in-use.png
  check_eq "the game while the Retry box shows" "$before" "$(game_files)"
  rm -f "$marker"
  wait "$hold_pid" || fail "the helper failed"
  # Retry (R) prepares again.
  press r
  wait_gone "$box"
  box=$(wait_window "^$box_title\$")
  press Return
  check_eq "exit code after Retry" 0 "$(wait_patch)"
  check_patched
  # The box lists the files held (Wine's trace shows only its start; the screenshot and
  # the log show the file: Wine's Restart Manager names no program).
  first=$(messages_of case16 | head -1)
  case $first in *'\n\n使用中'*) ;; *) fail "the files-in-use message lists no file: $first" ;; esac
  grep -qx 'file: C:\\Games\\Lumiel\\readme.txt: failed' <(tr -d '\r' <"$WINEPREFIX/drive_c/held.log") ||
    fail "the log does not name the held file"
  check_eq "the last message of case16" "$msg_applied" "$(messages_of case16 | tail -1)"
  grep -q '^retry' "$WINEPREFIX/drive_c/held.log" || fail "the log does not record the retry"
fi

"$WINESERVER" -k || true
echo "e2e: all passed; screenshots in $out"
