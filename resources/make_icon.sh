#!/usr/bin/env bash
# Draws the application icon (a note with a sticking plaster) and writes patch.ico with
# four images: 48, 32, 24 and 16 pixels square, 32 bits per pixel with alpha.
# The icon is kept in the repository, so builds need no ImageMagick; run this only to
# change it.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Drawn once at 256 pixels and scaled down, so that every size shows the same picture.
convert -size 256x256 xc:none \
  -fill '#2d5fa8' -stroke '#1b3d70' -strokewidth 8 -draw 'roundrectangle 36,20 220,236 22,22' \
  -fill '#f4f1e6' -stroke none -draw 'rectangle 62,48 194,208' \
  -stroke '#9fb4d3' -strokewidth 10 \
  -draw 'line 80,84 176,84' -draw 'line 80,118 176,118' -draw 'line 80,152 150,152' \
  -stroke '#b5651d' -strokewidth 6 -fill '#f0b46a' \
  -draw 'translate 128,150 rotate -35 roundrectangle -104,-30 104,30 26,26' \
  -stroke none -fill '#d98c3f' \
  -draw 'translate 128,150 rotate -35 rectangle -26,-24 26,24' \
  "$tmp/icon.png"
convert "$tmp/icon.png" -define icon:auto-resize=48,32,24,16 patch.ico
