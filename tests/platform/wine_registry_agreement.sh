#!/usr/bin/env bash
# Checks that lumipatch's registry access agrees with wine's own reg.exe on a fresh prefix:
# a value that wine wrote is read back, a value that we wrote is shown by wine, writing is
# refused while the prefix's wine server runs, and the 32-bit view is preferred.
# usage: wine_registry_agreement.sh LUMIPATCH     (exit 77: wine is not installed)
set -euo pipefail
lumipatch=$1

wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || true
[ -n "$wine" ] || wine=$(command -v wine || true)
if [ -z "$wine" ] || ! command -v wineserver >/dev/null; then
  echo "wine64 is not installed: skipped"
  exit 77
fi

tmp=$(mktemp -d)
# wine keeps its server directory under TMPDIR: inside this test's directory, it goes with it.
mkdir "$tmp/tmp"
export TMPDIR=$tmp/tmp WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Command-line texts reach wine as UTF-8; ja_JP also gives code page 932 as in the field.
if locale -a 2>/dev/null | grep -qix 'ja_JP.utf-\?8'; then
  export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
else
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
fi
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1 || true
wineserver -w
[ -f "$WINEPREFIX/system.reg" ] || fail "wineboot made no system.reg"

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート'

# 1. A value written by wine's reg.exe is read by our reader.
"$wine" reg add "$key" /v InstallLocation /d 'C:\Game\' /f >/dev/null 2>&1 || fail "wine reg add"
wineserver -w
got=$("$lumipatch" reg get "$WINEPREFIX" "$key" InstallLocation) || fail "reg get exited with $?"
[ "$got" = 'C:\Game\' ] || fail "InstallLocation read as '$got'"
echo "ok: InstallLocation written by wine read as '$got'"

# 2. While the server runs, writing is refused (exit 3) and the file stays as it is.
before=$(sha256sum "$WINEPREFIX/system.reg")
wineserver -p30
set +e
"$lumipatch" reg set "$WINEPREFIX" "$key" DisplayVersion 1.01 2>"$tmp/err"
rc=$?
set -e
wineserver -k >/dev/null 2>&1 || true
wineserver -w
[ "$rc" = 3 ] || fail "reg set with a running server exited with $rc"
grep -q "wine server" "$tmp/err" || fail "no word about the wine server: $(cat "$tmp/err")"
[ "$(sha256sum "$WINEPREFIX/system.reg")" = "$before" ] || fail "system.reg changed while the server ran"
echo "ok: refused while the server ran: $(cat "$tmp/err")"

# 3. A value written by us is shown by wine's reg.exe.
"$lumipatch" reg set "$WINEPREFIX" "$key" DisplayVersion 1.01 || fail "reg set exited with $?"
out=$("$wine" reg query "$key" /v DisplayVersion 2>&1 | tr -d '\r') || fail "wine reg query: $out"
wineserver -w
echo "$out" | grep -Eq 'DisplayVersion[[:space:]]+REG_SZ[[:space:]]+1\.01' || fail "wine shows: $out"
out=$("$wine" reg query "$key" /v InstallLocation 2>&1 | tr -d '\r') || true
wineserver -w
echo "$out" | grep -Fq 'C:\Game\' || fail "InstallLocation lost after our write: $out"
echo "ok: DisplayVersion written by us shown by wine"

# 4. With a 64-bit prefix, the 32-bit program's view (Wow6432Node) comes first.
if grep -q '^#arch=win64' "$WINEPREFIX/system.reg"; then
  "$wine" reg add "$key" /v InstallLocation /d 'D:\Game32\' /reg:32 /f >/dev/null 2>&1 || fail "wine reg add /reg:32"
  wineserver -w
  got=$("$lumipatch" reg get "$WINEPREFIX" "$key" InstallLocation) || fail "reg get exited with $?"
  [ "$got" = 'D:\Game32\' ] || fail "32-bit view read as '$got'"
  echo "ok: 32-bit view preferred"
fi
# 5. apply refuses a prefix whose server runs, naming the Windows program running there;
# with --ignore-open-files it applies and sets DisplayVersion through the running server,
# which keeps it when it writes the registry back at its exit.
game=$WINEPREFIX/drive_c/Game
mkdir -p "$game" "$tmp/payload"
printf 'old a' >"$game/a.dat"
printf 'new a' >"$tmp/payload/a.dat"
"$lumipatch" pack "$tmp/payload" -o "$tmp/p.arc" >/dev/null && "$lumipatch" mkpe "$tmp/p.arc" -o "$tmp/p.exe" >/dev/null ||
  fail "making the patch image"
"$lumipatch" reg set "$WINEPREFIX" "$key" InstallLocation 'C:\Game\' || fail "reg set InstallLocation"
"$lumipatch" reg set "$WINEPREFIX" "$key" DisplayVersion 1.00 || fail "reg set DisplayVersion"
cp "$WINEPREFIX/drive_c/windows/system32/cmd.exe" "$game/game.exe"
"$wine" 'C:\Game\game.exe' /c 'ping -n 8 127.0.0.1 > nul' >/dev/null 2>&1 &
running=$!
# The Windows process itself (not its launcher): its first argument is its Windows path.
for _ in $(seq 1 150); do
  for c in /proc/[0-9]*/cmdline; do
    case $(head -c 16 "$c" 2>/dev/null | tr -d '\0') in 'C:\Game\game.exe') break 2 ;; esac
  done
  sleep 0.1
done
set +e
"$lumipatch" apply --image "$tmp/p.exe" >"$tmp/out" 2>"$tmp/err"
rc=$?
set -e
[ "$rc" = 6 ] || fail "apply with a running program exited with $rc: $(cat "$tmp/err")"
grep -qF "Windows programs are running in this prefix ($WINEPREFIX: C:\Game\game.exe (PID " "$tmp/err" ||
  fail "running program not named: $(cat "$tmp/err")"
[ "$(cat "$game/a.dat")" = "old a" ] || fail "a.dat changed while the prefix ran"
echo "ok: refused while a program ran: $(cat "$tmp/err")"
"$lumipatch" apply --ignore-open-files --image "$tmp/p.exe" >"$tmp/out" 2>"$tmp/err" ||
  fail "apply --ignore-open-files exited with $?: $(cat "$tmp/err")"
[ "$(cat "$game/a.dat")" = "new a" ] || fail "a.dat not replaced"
# Nothing on stderr but the summary of the files applied: no warning.
[ -z "$(grep -v '^lumipatch: applied [0-9]* files\{0,1\}, ' "$tmp/err")" ] || fail "apply --ignore-open-files said: $(cat "$tmp/err")"
wait "$running" || true
wineserver -w
got=$("$lumipatch" reg get "$WINEPREFIX" "$key" DisplayVersion) || fail "reg get DisplayVersion"
[ "$got" = 1.01 ] || fail "DisplayVersion after the server wrote the registry back: '$got'"
echo "ok: applied with --ignore-open-files; DisplayVersion $got kept by the server"
echo "all agreement checks passed"
