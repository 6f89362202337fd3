#!/usr/bin/env bash
# Runs a Windows x86-64 program under wine64 in a prefix of its own, with code page 932.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
# Each build directory (ctest runs in it) gets a prefix of its own.
: "${LUMI_WINEPREFIX:=$PWD/.wineprefix}"
export WINEPREFIX=$LUMI_WINEPREFIX WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$WINE64" wineboot --init >/dev/null 2>&1 || true
  "$WINESERVER" -w || true
fi
exec "$WINE64" "$@"
