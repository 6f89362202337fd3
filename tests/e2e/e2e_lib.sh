# Helpers of run_e2e.sh (sourced): windows, keys, screenshots, the game's installation and
# the checks. Expects WINE64, WINESERVER, WINEPREFIX, out, payload, game and key.

PYTHON=${PYTHON:-/usr/bin/python3}
[ -x "$PYTHON" ] || PYTHON=python3

fail() {
  echo "e2e: FAIL: $*" >&2
  "$WINESERVER" -k 2>/dev/null || true
  exit 1
}

check_eq() {
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
  echo "ok: $1 = $3"
}

# The id of the first visible window whose name matches the pattern (waits up to 60 s).
wait_window() {
  local i id
  for i in $(seq 120); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    if [ -n "$id" ]; then
      sleep 0.5  # let it paint
      echo "$id"
      return 0
    fi
    sleep 0.5
  done
  fail "no window named $1"
}

wait_gone() {
  local i
  for i in $(seq 60); do
    xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
    xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' || return 0
    sleep 0.5
  done
  fail "window $1 did not close"
}

# A key to the window that has the focus (Wine gives it to the newest dialog).
press() {
  xdotool key "$1"
  sleep 0.5
}

shot() {
  import -window "$1" "$out/$2" || fail "screenshot $2"
  echo "screenshot: $out/$2"
}

# Starts Patch.exe (with the arguments after NAME) in the background; its stderr, with the
# message-box trace, goes to $out/NAME.log.
start_patch() {
  local name=$1
  shift
  (cd "$WINEPREFIX/drive_c" && WINEDEBUG=+msgbox exec "$WINE64" Patch.exe "$@") 2>"$out/$name.log" &
  patch_pid=$!
}

# Waits for the program started by start_patch and prints its exit code.
wait_patch() {
  local rc=0
  wait "$patch_pid" || rc=$?
  echo "$rc"
}

# Runs Patch.exe /S (and the arguments after NAME) to its end; the exit code goes to
# $out/NAME.rc.
run_silent() {
  run_args "$@" /S
}

# Runs Patch.exe with the arguments after NAME to its end (no window may wait for a key).
run_args() {
  local name=$1 rc=0
  shift
  (cd "$WINEPREFIX/drive_c" && WINEDEBUG=+msgbox exec "$WINE64" Patch.exe "$@") 2>"$out/$name.log" || rc=$?
  echo "$rc" >"$out/$name.rc"
}

# The game directory's names and contents, to compare before and after.
game_files() { (cd "$game" && find . | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }

# The message boxes that the run NAME showed, in order, must be exactly the given texts
# (a line break in a text is written \n).
check_messages() {
  local name=$1
  shift
  local expected
  expected=$(printf '%s\n' "$@")
  check_eq "messages of $name" "$expected" "$(messages_of "$name")"
}

# The texts of the message boxes that the run NAME showed, one a line.
messages_of() {
  "$PYTHON" - "$out/$1.log" <<'EOF'
import re, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'trace:msgbox:MSGBOX_OnInit L"(.*)"', line)
    if m:
        print(re.sub(r'\\([0-9a-fA-F]{4})', lambda h: chr(int(h.group(1), 16)), m.group(1)))
EOF
}

# The game as its installer leaves it: files, an install log and the uninstall entry.
install_game() {
  remove_game
  mkdir -p "$game/data"
  printf 'old readme\r\n' >"$game/readme.txt"
  printf 'MZ old game\r\n' >"$game/game.exe"
  printf '[version]\r\nversion=1.00\r\n' >"$game/data/version.ini"
  printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="C:\\Games\\Lumiel">\r\n\t\t<file path="game.exe"/>\r\n\t\t<file path="uninst.log"/>\r\n\t</directory>\r\n</setup>\r\n' \
    >"$game/uninst.log"
  "$WINE64" reg add "$key" /v InstallLocation /d 'C:\Games\Lumiel\' /f >/dev/null 2>&1
  "$WINE64" reg add "$key" /v DisplayVersion /d 1.00 /f >/dev/null 2>&1
  "$WINESERVER" -w
}

remove_game() {
  rm -rf "$game"
  "$WINE64" reg delete "$key" /f >/dev/null 2>&1 || true
  "$WINESERVER" -w
}

# Every payload file in place, the install log extended by the top-level files, the game's
# own files kept, and the uninstall entry at version 1.01.
check_patched() {
  local f rel
  while IFS= read -r -d '' f; do
    rel=${f#"$payload"/}
    cmp -s "$f" "$game/$rel" || fail "$rel differs from the payload"
  done < <(find "$payload" -type f -print0)
  echo "ok: every payload file installed"
  grep -q 'MZ old game' "$game/game.exe" || fail "game.exe was changed"
  head -c 38 "$game/uninst.log" | grep -q '^<?xml version="1.0" encoding="utf-8"?>' || fail "uninst.log lost its declaration"
  grep -q '<file path="game.exe"' "$game/uninst.log" || fail "uninst.log lost game.exe"
  for f in "$payload"/*; do
    [ -f "$f" ] || continue
    rel=$(basename "$f")
    [ "$(grep -c "<file path=\"$rel\"" "$game/uninst.log")" = 1 ] || fail "uninst.log does not list $rel once"
  done
  echo "ok: uninst.log lists the new files"
  "$WINE64" reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -Eq 'DisplayVersion[[:space:]]+REG_SZ[[:space:]]+1\.01$' \
    || fail "DisplayVersion is not 1.01"
  echo "ok: DisplayVersion = 1.01"
}

# The archive resource's type and name are stored as texts (not as numeric IDs), next to
# dialogs 100 and 102, icon 128, the version block and the manifest.
check_resources() {
  local got
  got=$("$PYTHON" - "$1" <<'EOF'
import sys
import pefile
pe = pefile.PE(sys.argv[1])
for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    tn = str(t.name) if t.name is not None else t.id
    for n in t.directory.entries:
        nn = str(n.name) if n.name is not None else n.id
        if tn in ("RT_RCDATA", 5, 14, 16, 24):
            print(tn, nn, hex(n.directory.entries[0].id))
EOF
) || fail "cannot read the resources of $1"
  check_eq "resources of $(basename "$1")" "$(printf '%s\n' 'RT_RCDATA IDR_ARCHIVE 0x411' 'RT_RCDATA IDR_MANIFEST 0x411' '5 100 0x411' '5 102 0x411' '14 128 0x411' '16 1 0x411' '24 1 0x411')" "$got"
}

# Copies the executable with the first bytes of its archive resource (the container
# header) overwritten.
damage_archive() {
  "$PYTHON" - "$1" "$2" <<'EOF' || fail "cannot damage the archive of $1"
import sys
import pefile
pe = pefile.PE(sys.argv[1])
data = bytearray(open(sys.argv[1], "rb").read())
for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if t.name is not None and str(t.name) == "RT_RCDATA":
        entry = t.directory.entries[0].directory.entries[0].data.struct
        at = pe.get_offset_from_rva(entry.OffsetToData)
        data[at:at + 8] = b"\0" * 8
open(sys.argv[2], "wb").write(bytes(data))
EOF
}

# Copies the executable with its resource directory replaced by three tables of 400
# entries that each refer to the next table (64 million paths to one data entry).
self_referring_resources() {
  "$PYTHON" - "$1" "$2" <<'EOF' || fail "cannot build the looping image"
import struct
import sys
import pefile
pe = pefile.PE(sys.argv[1])
data = bytearray(open(sys.argv[1], "rb").read())
rsrc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress
base = pe.get_offset_from_rva(rsrc)
n = 400
# High bit: the entry refers to a table; otherwise to a data entry.
for table, target in ((0, 0x80001000), (0x1000, 0x80002000), (0x2000, 0x3000)):
    struct.pack_into("<IIHHHH", data, base + table, 0, 0, 0, 0, 0, n)
    for k in range(n):
        struct.pack_into("<II", data, base + table + 16 + 8 * k, k + 1, target)
struct.pack_into("<IIII", data, base + 0x3000, rsrc, 0x1000, 0, 0)
open(sys.argv[2], "wb").write(bytes(data))
EOF
}
