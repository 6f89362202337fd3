#!/usr/bin/env bash
# Benchmark: patches made by `lumipatch mkpatch --from` against the delta tools of Debian
# (xdelta3, zstd --patch-from, bsdiff), side by side in one run on real update pairs and on
# synthetic cases: patch bytes, make time, apply time and apply peak memory.
#
# Usage: bench/delta.sh [BUILD_DIR]   (default build/linux; needs lumipatch built there)
#   PAIRS  Debian packages whose two newest versions in the archive make an update pair
#          (default "libreoffice-core openjdk-17-jre-headless firefox-esr"); fetched once
#          with apt-get download into DATA and unpacked with dpkg-deb -x (needs the network
#          the first time; the tests never run this script)
#   DATA   where the pairs are kept (default ${XDG_CACHE_HOME:-$HOME/.cache}/lumipatch-bench)
#   CASES  which cases run (default: every pair, then "insert_front relocated")
#   PEERS  which peers run (default "xdelta3 zstd bsdiff")
#   OURS   0 runs the peers alone (no ratios then)
#
# The peers work file by file, as a patch of a tree made with them would: a file the new
# tree shares byte for byte with the old is not carried, a changed file is a delta against
# its old version, a new file is a delta against nothing (xdelta3; one byte for bsdiff) or
# compressed alone (zstd); xdelta3 runs with -D -R, taking a compressed file as its bytes.
# Their make and apply times are summed over the files, their peak memory is the largest of
# one file's. Symbolic links are dropped from the package trees (a game installation holds
# none).
#
# The last lines are `ratio NAME VALUE` (higher is better for lumipatch):
#   delta_size_vs_best_peer_CASE  the smallest peer's patch bytes over ours (0.9x the
#                                 smallest peer's size is a ratio of 1.11)
#   delta_apply_vs_cp_CASE        cp -r of the new tree over our apply (--no-sync)
# and `memory delta_apply_above_start_CASE MIB` lines: our apply's peak resident memory
# above that of the program doing nothing (lumipatch --version).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/linux}/bin/lumipatch")
data=${DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/lumipatch-bench}
pairs=${PAIRS:-libreoffice-core openjdk-17-jre-headless firefox-esr}
peers=${PEERS:-xdelta3 zstd bsdiff}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumi-delta-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT; echo "work: $work"

for p in $peers; do
  case $p in
    xdelta3) command -v xdelta3 >/dev/null || { echo "xdelta3 missing (apt-get install xdelta3)" >&2; exit 1; } ;;
    zstd) command -v zstd >/dev/null || { echo "zstd missing (apt-get install zstd)" >&2; exit 1; } ;;
    bsdiff) command -v bsdiff >/dev/null || { echo "bsdiff missing (apt-get install bsdiff)" >&2; exit 1; } ;;
    *) echo "unknown peer $p" >&2; exit 64 ;;
  esac
done

# The two newest versions of a package as an old and a new tree under DATA/NAME/{old,new},
# fetched and unpacked once.
fetch_pair() {
  local pkg=$1 dir=$data/$1
  if [ -d "$dir/old" ] && [ -d "$dir/new" ]; then return 0; fi
  mkdir -p "$dir"
  local versions
  mapfile -t versions < <(apt-cache madison "$pkg" | awk '{print $3}' | sort -u -V | tail -n 2)
  if [ "${#versions[@]}" -lt 2 ]; then
    echo "$pkg: the archive lists fewer than two versions" >&2
    return 1
  fi
  ( cd "$dir" && apt-get download "$pkg=${versions[0]}" "$pkg=${versions[1]}" >/dev/null )
  local which=old v deb
  for v in "${versions[@]}"; do
    deb=$(ls "$dir"/"${pkg}"_*"$(echo "${v#*:}" | sed 's/[+~]/?/g')"_*.deb | head -n 1)
    rm -rf "$dir/$which.tmp"; mkdir -p "$dir/$which.tmp"
    dpkg-deb -x "$deb" "$dir/$which.tmp"
    find "$dir/$which.tmp" -type l -delete
    find "$dir/$which.tmp" -type d -empty -delete
    echo "$v" > "$dir/$which.version"
    mv "$dir/$which.tmp" "$dir/$which"
    which=new
  done
  rm -f "$dir"/*.deb
}

# Synthetic pairs, made afresh in the work directory.
make_synthetic() {
  local name=$1 dir=$work/syn/$1
  mkdir -p "$dir/old" "$dir/new"
  python3 - "$name" "$dir" <<'PY'
import os, random, struct, sys
name, root = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + (b"\n" if rnd.random() < 0.08 else b" ")
    return bytes(out[:n])
if name == "insert_front":
    # A 64 MiB data file that gains 4 KiB at its front.
    old = text(64 << 20)
    new = os.urandom(4096) + old
    files = {"data.pak": (old, new)}
else:
    # A 32 MiB executable-like file: instructions holding absolute 4-byte addresses; the
    # rebuild inserts code in the middle, so every address past it moves by the same amount.
    base, shift, n = 0x00400000, 0x1240, 32 << 20
    ops = [os.urandom(rnd.randint(1, 6)) for _ in range(4000)]
    stream = []
    size = 0
    while size < n:
        op = rnd.choice(ops)
        target = rnd.randrange(0, n)
        stream.append((op, target))
        size += len(op) + 4
    def build(moved):
        out = bytearray()
        cut = n // 2
        for i, (op, target) in enumerate(stream):
            if moved and i == len(stream) // 2:
                out += os.urandom(shift)
            addr = base + target + (shift if moved and target >= cut else 0)
            out += op + struct.pack("<I", addr)
        return bytes(out)
    files = {"game.exe": (build(False), build(True))}
for path, (old, new) in files.items():
    with open(os.path.join(root, "old", path), "wb") as f:
        f.write(old)
    with open(os.path.join(root, "new", path), "wb") as f:
        f.write(new)
PY
}

make_prefix() {
  local p=$1 from=$2
  mkdir -p "$p/dosdevices" "$p/drive_c"
  ln -s ../drive_c "$p/dosdevices/c:"
  cp -r "$from" "$p/drive_c/Game"
  printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' > "$p/system.reg"
  "$tool" reg set --create "$p" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート' InstallLocation 'C:\Game' >/dev/null
}

# Elapsed seconds and peak resident KiB of a command: "SECONDS KIB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null 2>"$work/cmd.err" || {
    echo "failed: $*" >&2; cat "$work/cmd.err" >&2; return 1; }
  cat "$work/time.out"
}

# The peers, file by file: prints "BYTES MAKE_S APPLY_S PEAK_KIB" for one peer and a pair.
run_peer() {
  python3 - "$1" "$2" "$3" "$work/peer" <<'PY'
import filecmp, os, resource, shutil, subprocess, sys, time
peer, old_root, new_root, work = sys.argv[1:5]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
# bsdiff cannot map an empty file: a new file is its delta against one zero byte.
empty = os.path.join(work, "empty")
with open(empty, "wb") as f:
    f.write(b"\0")
total = make_s = apply_s = 0.0
peak = 0
def run(cmd):
    t = time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    return time.monotonic() - t
for dirpath, _, names in os.walk(new_root):
    for name in names:
        new = os.path.join(dirpath, name)
        rel = os.path.relpath(new, new_root)
        old = os.path.join(old_root, rel)
        has_old = os.path.isfile(old)
        if has_old and filecmp.cmp(old, new, shallow=False):
            continue
        src = old if has_old and os.path.getsize(old) > 0 else empty
        patch, out = os.path.join(work, "p"), os.path.join(work, "out")
        if peer == "xdelta3":
            make = ["xdelta3", "-e", "-9", "-S", "djw", "-D", "-R", "-f"] + (["-s", old] if has_old else []) + [new, patch]
            apply = ["xdelta3", "-d", "-D", "-R", "-f"] + (["-s", old] if has_old else []) + [patch, out]
        elif peer == "zstd":
            make = ["zstd", "-19", "--long=31", "-q", "-f"] + (["--patch-from=" + old] if has_old else []) + [new, "-o", patch]
            apply = ["zstd", "-d", "--long=31", "-q", "-f"] + (["--patch-from=" + old] if has_old else []) + [patch, "-o", out]
        else:
            make = ["bsdiff", src, new, patch]
            apply = ["bspatch", src, out, patch]
        make_s += run(make)
        total += os.path.getsize(patch)
        apply_s += run(apply)
        if not filecmp.cmp(out, new, shallow=False):
            sys.exit("%s: %s does not rebuild" % (peer, rel))
        os.remove(out)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print("%d %.3f %.3f %d" % (total, make_s, apply_s, peak))
PY
}

cases=${CASES:-}
if [ -z "$cases" ]; then
  for p in $pairs; do cases+="$p "; done
  cases+="insert_front relocated"
fi

mkdir -p "$work/nothing"
"$tool" pack "$work/nothing" -o "$work/empty.arc"
"$tool" mkpe "$work/empty.arc" -o "$work/base.exe" --no-manifest
read -r _ start_kib < <(measure "$tool" --version)

echo "peers: $(xdelta3 -V 2>&1 | head -n 1); $(zstd -V); bsdiff $(dpkg-query -W -f='${Version}' bsdiff 2>/dev/null || echo '?')"
ratios=()
printf '%-26s %-9s %12s %9s %9s %10s\n' case tool bytes make_s apply_s peak_MiB
for c in $cases; do
  case $c in
    insert_front|relocated) make_synthetic "$c"; old=$work/syn/$c/old new=$work/syn/$c/new ;;
    *) fetch_pair "$c"; old=$data/$c/old new=$data/$c/new
       echo "$c: $(cat "$data/$c/old.version") -> $(cat "$data/$c/new.version"), $(du -sm "$new" | cut -f1) MB, $(find "$new" -type f | wc -l) files" ;;
  esac
  name=$(echo "$c" | tr -c 'a-z0-9\n' '_')

  ours=0
  if [ "${OURS:-1}" != 0 ]; then
  rm -f "$work/patch.exe"
  read -r make_s make_kib < <(measure "$tool" mkpatch --from "$old" "$new" -o "$work/patch.exe" --base "$work/base.exe")
  ours=$(stat -c %s "$work/patch.exe")
  rm -rf "$work/prefix"; make_prefix "$work/prefix" "$old"; sync
  read -r apply_s apply_kib < <(measure "$tool" apply --no-sync --image "$work/patch.exe" --prefix "$work/prefix")
  diff -r -q -x uninst.log "$new" "$work/prefix/drive_c/Game" >/dev/null || { echo "$c: the applied tree differs from the new one" >&2; exit 1; }
  rm -rf "$work/prefix" "$work/cp"; sync
  read -r cp_s _ < <(measure cp -r "$new" "$work/cp")
  rm -rf "$work/cp"
  printf '%-26s %-9s %12d %9.2f %9.2f %10.1f  (make peak %.0f MiB; cp -r %.2f s)\n' "$c" lumipatch "$ours" "$make_s" "$apply_s" \
    "$(echo "$apply_kib / 1024" | bc -l)" "$(echo "$make_kib / 1024" | bc -l)" "$cp_s"
  fi

  best=0
  for p in $peers; do
    read -r bytes pmake papply pkib < <(run_peer "$p" "$old" "$new")
    printf '%-26s %-9s %12d %9.2f %9.2f %10.1f\n' "$c" "$p" "$bytes" "$pmake" "$papply" "$(echo "$pkib / 1024" | bc -l)"
    if [ "$best" -eq 0 ] || [ "$bytes" -lt "$best" ]; then best=$bytes; fi
  done
  [ "$ours" -gt 0 ] || continue
  ratios+=("ratio delta_size_vs_best_peer_$name $(echo "$best / $ours" | bc -l)"
           "ratio delta_apply_vs_cp_$name $(echo "$cp_s / $apply_s" | bc -l)"
           "memory delta_apply_above_start_$name $(echo "($apply_kib - $start_kib) / 1024" | bc -l)")
done
[ "${#ratios[@]}" -eq 0 ] || printf '%s\n' "${ratios[@]}" | awk '{ printf "%s %s %.3f\n", $1, $2, $3 }'
