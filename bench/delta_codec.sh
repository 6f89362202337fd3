#!/usr/bin/env bash
# The delta codec side by side with xdelta3 (-e -9 -S djw) and bsdiff in one run: patch bytes,
# make seconds and apply seconds and peak memory, on synthetic cases made from a program file
# (1 KiB inserted at the front; a relocated copy: every 4-byte value that looks like an
# address moved by a constant, 4 KiB of new code) and on real pairs of old and new files.
# Prints `ratio delta_size_vs_PEER_CASE` (the peer's patch bytes over ours: above 1 ours is
# smaller) and `ratio delta_make_vs_PEER_CASE` (the peer's make time over ours).
# usage: bench/delta_codec.sh --source PROGRAM [--pair NAME OLD NEW]... [--no-bsdiff]
#        (build first: cmake --build --preset linux --target bench_delta_codec)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="$root/build/linux/bin/bench_delta_codec"
[ -x "$tool" ] || { echo "delta_codec.sh: build bench_delta_codec first" >&2; exit 1; }
source_file=""
bsdiff_too=1
names=() olds=() news=()
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_file="$2"; shift 2 ;;
    --pair) names+=("$2"); olds+=("$3"); news+=("$4"); shift 4 ;;
    --no-bsdiff) bsdiff_too=0; shift ;;
    *) echo "delta_codec.sh: unknown argument $1" >&2; exit 64 ;;
  esac
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -n "$source_file" ]; then
  cp "$source_file" "$work/front.old"
  { head -c 1024 /dev/urandom; cat "$source_file"; } >"$work/front.new"
  head -c $((20 << 20)) "$source_file" >"$work/reloc.old"
  python3 - "$work/reloc.old" "$work/reloc.new" <<'PY'
import array, os, sys
old = open(sys.argv[1], 'rb').read()
a = array.array('I')
a.frombytes(old[:len(old) // 4 * 4])
for i, v in enumerate(a):
    if 0x100000 <= v < 0x6000000:
        a[i] = v + 0x1240
b = a.tobytes() + old[len(old) // 4 * 4:]
open(sys.argv[2], 'wb').write(b[:1 << 20] + os.urandom(4096) + b[1 << 20:])
PY
  names=(front reloc "${names[@]}")
  olds=("$work/front.old" "$work/reloc.old" "${olds[@]}")
  news=("$work/front.new" "$work/reloc.new" "${news[@]}")
fi
[ ${#names[@]} -gt 0 ] || { echo "delta_codec.sh: give --source or --pair" >&2; exit 64; }

# seconds and peak KiB of a command: "S KIB"
measure() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1; cat "$work/time"; }

echo "peers: $(xdelta3 -V 2>&1 | head -1); bsdiff $(dpkg-query -W -f '${Version}' bsdiff 2>/dev/null || echo '?')"
printf '%-10s %12s | %12s %7s %7s %7s | %12s %7s | %12s %7s\n' case new ours make_s apply_s apply_MiB \
  xdelta3 make_s bsdiff make_s
ratios=()
for i in "${!names[@]}"; do
  n="${names[$i]}" old="${olds[$i]}" new="${news[$i]}"
  read -r ms _ < <(measure "$tool" encode "$old" "$new" "$work/$n.ours")
  read -r as ak < <(measure "$tool" decode "$old" "$work/$n.ours" "$work/$n.out")
  cmp -s "$work/$n.out" "$new" || { echo "delta_codec.sh: $n: our delta does not restore the new file" >&2; exit 1; }
  ours=$(stat -c %s "$work/$n.ours")
  read -r xs _ < <(measure xdelta3 -e -9 -S djw -f -s "$old" "$new" "$work/$n.xd3")
  xd=$(stat -c %s "$work/$n.xd3")
  bd="-" bs="-"
  if [ "$bsdiff_too" = 1 ]; then
    read -r bs _ < <(measure bsdiff "$old" "$new" "$work/$n.bsd")
    bd=$(stat -c %s "$work/$n.bsd")
  fi
  printf '%-10s %12s | %12s %7s %7s %7.1f | %12s %7s | %12s %7s\n' "$n" "$(stat -c %s "$new")" "$ours" "$ms" "$as" \
    "$(echo "$ak / 1024" | bc -l)" "$xd" "$xs" "$bd" "$bs"
  ratios+=("ratio delta_size_vs_xdelta3_$n $(echo "scale=3; $xd / $ours" | bc -l)")
  ratios+=("ratio delta_make_vs_xdelta3_$n $(echo "scale=3; $xs / $ms" | bc -l)")
  if [ "$bsdiff_too" = 1 ]; then
    ratios+=("ratio delta_size_vs_bsdiff_$n $(echo "scale=3; $bd / $ours" | bc -l)")
    ratios+=("ratio delta_make_vs_bsdiff_$n $(echo "scale=3; $bs / $ms" | bc -l)")
  fi
done
printf '%s\n' "${ratios[@]}"
