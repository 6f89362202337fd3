#!/usr/bin/env bash
# Benchmark of packing: `lumipatch pack` and `mkpatch` side by side with `cp` of the same
# bytes on the same disk, as ratios, and mkpatch's peak memory:
#  1. a 300 MiB file of random bytes (what no compressor shrinks): pack --encode qrisa-n,
#     pack --encode klz and mkpatch (its smallest form) against cp; the sample decides at
#     once that the file is stored as it is, so each runs at copying speed;
#  2. a tree of 32 files of 4 MiB of compressible records: mkpatch on every processor
#     against mkpatch on one thread (the same bytes either way);
#  3. peak resident memory (GNU time) of mkpatch over the tree of part 2 and, when TREE names
#     a directory (say, a program from a Debian package), over that one; with OLD naming its
#     earlier version, of mkpatch --from OLD TREE too.
# Usage: bench/pack.sh [BUILD_DIR]   (default build/linux; needs lumipatch built there)
# The last lines are `ratio NAME VALUE` (higher is better for lumipatch) and
# `memory NAME MIB`.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/linux}/bin/lumipatch
work=$(mktemp -d "${TMPDIR:-/tmp}/lumi-pack-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
echo "work: $work"
lines=()

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
# Best of three runs.
best() { local b=; for _ in 1 2 3; do t=$(seconds "$@"); if [ -z "$b" ] || (( $(echo "$t < $b" | bc -l) )); then b=$t; fi; done; echo "$b"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
peak_mib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }

# A program to put the payloads in.
mkdir -p "$work/b"
printf 'base\n' >"$work/b/x"
"$tool" pack --quiet "$work/b" -o "$work/b.qar"
"$tool" mkpe "$work/b.qar" -o "$work/base.exe" >/dev/null 2>&1

# 1. Incompressible data.
mkdir -p "$work/random"
head -c $((300 << 20)) /dev/urandom >"$work/random/r.bin"
cp_s=$(best cp "$work/random/r.bin" "$work/copy.bin")
mb=$((300 * 1048576 / 1000000))
for kind in qrisa-n klz; do
  s=$(best "$tool" pack --quiet "$work/random" -o "$work/r.$kind" --encode "$kind")
  echo "pack --encode $kind of 300 MiB of random bytes: $s s ($(echo "scale=0; $mb / $s" | bc -l) MB/s), cp $cp_s s"
  lines+=("ratio pack_incompressible_${kind//-/}_vs_cp $(ratio "$cp_s" "$s")")
done
s=$(best "$tool" mkpatch --quiet "$work/random" -o "$work/r.exe" --base "$work/base.exe")
echo "mkpatch of 300 MiB of random bytes: $s s ($(echo "scale=0; $mb / $s" | bc -l) MB/s)"
lines+=("ratio mkpatch_incompressible_vs_cp $(ratio "$cp_s" "$s")")

# 2. Threads.
mkdir -p "$work/tree"
for i in $(seq -w 1 32); do
  awk -v s="$i" 'BEGIN { srand(s); for (n = 0; n < 70000; ++n) printf "%06d,item-%d,%.3f,%s\n", n, int(rand() * 5000), rand() * 1000, (rand() < 0.5 ? "yes" : "no") }' |
    head -c $((4 << 20)) >"$work/tree/f$i.csv"
done
one=$(seconds "$tool" mkpatch --quiet "$work/tree" -o "$work/t1.exe" --base "$work/base.exe" --threads 1)
all=$(seconds "$tool" mkpatch --quiet "$work/tree" -o "$work/tn.exe" --base "$work/base.exe")
cmp -s "$work/t1.exe" "$work/tn.exe" || { echo "the patch differs between thread counts" >&2; exit 1; }
echo "mkpatch of 32 x 4 MiB of records: $one s on one thread, $all s on $(nproc) processors"
lines+=("ratio mkpatch_threads_vs_one $(ratio "$one" "$all")")

# 3. Memory.
lines+=("memory mkpatch_128mib_tree $(peak_mib "$tool" mkpatch --quiet "$work/tree" -o "$work/m.exe" --base "$work/base.exe")")
if [ -n "${TREE:-}" ]; then
  lines+=("memory mkpatch_tree_$(du -sm "$TREE" | cut -f1)mib $(peak_mib "$tool" mkpatch --quiet "$TREE" -o "$work/big.exe" --base "$work/base.exe")")
  echo "mkpatch of $TREE: $(stat -c %s "$work/big.exe") bytes"
  if [ -n "${OLD:-}" ]; then
    lines+=("memory mkpatch_from $(peak_mib "$tool" mkpatch --quiet --from "$OLD" "$TREE" -o "$work/from.exe" --base "$work/base.exe")")
    echo "mkpatch --from $OLD $TREE: $(stat -c %s "$work/from.exe") bytes"
  fi
fi
printf '%s\n' "${lines[@]}"
