#!/usr/bin/env bash
# Fetches the real program files the codec bench compresses beside its generated inputs: a
# large executable (gdb, ELF x86-64) and a large game data file (freedoom2.wad), taken out
# of their Debian packages with apt-get download and dpkg-deb (the network is needed here
# only, never by the tests). Prints the LUMI_BENCH_FILES line that makes bench_codec use them.
# Usage: bench/fetch_program_files.sh [DIR]   (default build/bench-files)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/bench-files}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
work=$(mktemp -d)
chmod 755 "$work"  # apt-get download hands the file to its own user
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download gdb freedoom >/dev/null)
for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$work/x"
done
cp "$work/x/usr/bin/gdb" "$dir/gdb"
cp "$work/x/usr/share/games/doom/freedoom2.wad" "$dir/freedoom2.wad"
ls -l "$dir/gdb" "$dir/freedoom2.wad" >&2
echo "export LUMI_BENCH_FILES=$dir/gdb:$dir/freedoom2.wad"
