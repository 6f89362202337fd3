#!/usr/bin/env bash
# Benchmark: `lumipatch apply` of a 2,000-file, 256 MiB payload into a Wine-style prefix,
# against `cp -r` of the same tree on the same disk, as a throughput ratio.
# Usage: bench/apply.sh [BUILD_DIR]   (default build/linux; needs lumipatch built there)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/linux}/bin/lumipatch
work=$(mktemp -d "${TMPDIR:-/tmp}/lumi-apply-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT; echo "work: $work"

files=2000 total=$((256 * 1024 * 1024))
mkdir -p "$work/tree"
python3 - "$work/tree" "$files" "$total" <<'PY'
import os, random, sys
root, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
# Sizes vary around the mean; the last file takes what is left.
sizes = [rnd.randint(1, 2 * total // n) for _ in range(n - 1)]
scale = (total * 0.98) / sum(sizes)
sizes = [max(1, int(s * scale)) for s in sizes]
sizes.append(total - sum(sizes))
block = os.urandom(1 << 20)
for i, s in enumerate(sizes):
    d = os.path.join(root, "d%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
        while s > 0:
            f.write(block[: min(s, len(block))])
            s -= len(block)
PY
"$tool" pack "$work/tree" -o "$work/payload.arc"
"$tool" mkpe "$work/payload.arc" -o "$work/Patch.exe"

make_prefix() {
  local p=$1
  mkdir -p "$p/dosdevices" "$p/drive_c/Game"
  ln -s ../drive_c "$p/dosdevices/c:"
  printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' > "$p/system.reg"
  "$tool" reg set --create "$p" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート' InstallLocation 'C:\Game' >/dev/null
  for i in $(seq -w 0 19); do mkdir -p "$p/drive_c/Game/d$i"; done
}

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

sync
t_cp=$(seconds cp -r "$work/tree" "$work/cp-copy")
make_prefix "$work/p1"; sync
t_apply=$(seconds "$tool" apply --image "$work/Patch.exe" --prefix "$work/p1")
make_prefix "$work/p2"; sync
t_nosync=$(seconds "$tool" apply --no-sync --image "$work/Patch.exe" --prefix "$work/p2")

mib=$((total / 1024 / 1024))
printf 'cp -r:                  %6.2f s  %7.1f MiB/s\n' "$t_cp" "$(echo "$mib / $t_cp" | bc -l)"
printf 'lumipatch apply:        %6.2f s  %7.1f MiB/s  ratio %.2f\n' "$t_apply" "$(echo "$mib / $t_apply" | bc -l)" "$(echo "$t_cp / $t_apply" | bc -l)"
printf 'lumipatch apply --no-sync: %6.2f s  %7.1f MiB/s  ratio %.2f\n' "$t_nosync" "$(echo "$mib / $t_nosync" | bc -l)" "$(echo "$t_cp / $t_nosync" | bc -l)"
