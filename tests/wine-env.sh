# Sourced by scripts that run Windows programs: finds Debian's wine64 and wineserver.
# (Debian installs them under /usr/lib/wine; other systems put wine64 on PATH.)
WINE64=${WINE64:-$(command -v wine64 || true)}
[ -n "$WINE64" ] || WINE64=/usr/lib/wine/wine64
WINESERVER=${WINESERVER:-$(command -v wineserver || true)}
[ -n "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
export WINE64 WINESERVER
