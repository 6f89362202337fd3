#!/usr/bin/env bash
# Benchmark: `lumipatch apply` against `cp -r` of the same tree on the same disk, as ratios:
#  1. a 2,000-file, 256 MiB payload in 20 directories (durable apply against cp -r + sync);
#  2. ONE_DIR files (default 20,000) of 1-100 KB in one directory, into an empty directory
#     and over the installed files (against cp -r, and cp -r over its own copy);
#  3. the cost per file against the directory size: CURVE (default "1000 10000 100000")
#     files of 100 bytes in one directory;
#  4. what the manifest's checks cost: the 256 MiB payload of part 1 applied (--no-sync) from
#     a patch with a manifest against one without, and `lumipatch check` of a 1 GiB
#     installation against sha256sum of the same files run in as many processes as check
#     uses threads;
#  5. decoding on every core: apply (--no-sync) of a QRISA-N payload of ENC_FILES (default
#     120) compressible files of 64 KiB - 1 MiB (text and records, 64 MiB in all) against
#     `xz -d` of the same files compressed one by one with `xz -6`, run in as many processes
#     (xargs -P) as apply uses threads, both writing to the same disk.
# Usage: bench/apply.sh [BUILD_DIR]   (default build/linux; needs lumipatch built there)
# PARTS selects the parts (default "1 2 3 4 5"); RUNS repeats parts 1, 4 and 5 and takes each
# side's best.
# BASE names another lumipatch (say, one built from an earlier commit) to run beside this
# one in the same run, every apply of parts 1 and 2 once more; its ratios are named base_*.
# The last lines are `ratio NAME VALUE` (higher is better for lumipatch).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/linux}/bin/lumipatch
base=${BASE:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumi-apply-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT; echo "work: $work"

parts=" ${PARTS:-1 2 3 4 5} "
ratios=()

make_prefix() {
  local p=$1
  mkdir -p "$p/dosdevices" "$p/drive_c/Game"
  ln -s ../drive_c "$p/dosdevices/c:"
  printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n' > "$p/system.reg"
  "$tool" reg set --create "$p" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\ルミエルノート' InstallLocation 'C:\Game' >/dev/null
  for i in $(seq -w 0 19); do mkdir -p "$p/drive_c/Game/d$i"; done
}

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
# The elapsed and the processor time (user + system) of a command, in seconds: the second
# is what the program itself costs, apart from waiting for the disk.
seconds_and_cpu() {
  local r u s
  read -r r u s < <( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$r $(echo "$u + $s" | bc -l)"
}
cp_sync() { cp -r "$1" "$2" && sync; }

# A tree of n files of random content and the given total size in 20 directories.
random_tree() {
  mkdir -p "$1"
  python3 - "$1" "$2" "$3" <<'PY'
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
}

if [[ $parts == *" 1 "* ]]; then
  files=2000 total=$((256 * 1024 * 1024))
  random_tree "$work/tree" "$files" "$total"
  "$tool" pack "$work/tree" -o "$work/payload.arc"
  "$tool" mkpe "$work/payload.arc" -o "$work/Patch.exe"

  # Each side runs RUNS times (default 1), alternating, and the best time of each counts:
  # on a shared machine the best run is the one least disturbed by others.
  mib=$((total / 1024 / 1024))
  all_cp=() all_cpsync=() all_apply=() all_nosync=() all_one=() base_apply=() base_nosync=()
  for run in $(seq 1 "${RUNS:-1}"); do
    sync
    all_cp+=("$(seconds cp -r "$work/tree" "$work/cp-copy")")
    rm -rf "$work/cp-copy"; sync
    all_cpsync+=("$(seconds cp_sync "$work/tree" "$work/cp-copy")")
    rm -rf "$work/cp-copy" "$work/p1" "$work/p2"
    make_prefix "$work/p1"; sync
    all_apply+=("$(seconds "$tool" apply --image "$work/Patch.exe" --prefix "$work/p1")")
    make_prefix "$work/p2"; sync
    all_nosync+=("$(seconds "$tool" apply --no-sync --image "$work/Patch.exe" --prefix "$work/p2")")
    # The same with one copying thread, to show what the threads bring.
    make_prefix "$work/p3"; sync
    all_one+=("$(seconds "$tool" apply --no-sync --threads 1 --image "$work/Patch.exe" --prefix "$work/p3")")
    rm -rf "$work/p3"
    printf 'run %d: cp -r %.2f s, cp -r + sync %.2f s, apply %.2f s, apply --no-sync %.2f s, --no-sync --threads 1 %.2f s\n' "$run" \
      "${all_cp[-1]}" "${all_cpsync[-1]}" "${all_apply[-1]}" "${all_nosync[-1]}" "${all_one[-1]}"
    if [ -n "$base" ]; then
      rm -rf "$work/p1" "$work/p2"
      make_prefix "$work/p1"; sync
      base_apply+=("$(seconds "$base" apply --image "$work/Patch.exe" --prefix "$work/p1")")
      make_prefix "$work/p2"; sync
      base_nosync+=("$(seconds "$base" apply --no-sync --image "$work/Patch.exe" --prefix "$work/p2")")
      printf 'run %d: base apply %.2f s, base apply --no-sync %.2f s\n' "$run" "${base_apply[-1]}" "${base_nosync[-1]}"
    fi
  done
  best() { printf '%s\n' "$@" | sort -g | head -1; }
  t_cp=$(best "${all_cp[@]}") t_cpsync=$(best "${all_cpsync[@]}")
  t_apply=$(best "${all_apply[@]}") t_nosync=$(best "${all_nosync[@]}") t_one=$(best "${all_one[@]}")

  printf 'cp -r:                  %6.2f s  %7.1f MiB/s\n' "$t_cp" "$(echo "$mib / $t_cp" | bc -l)"
  printf 'cp -r + sync:           %6.2f s  %7.1f MiB/s\n' "$t_cpsync" "$(echo "$mib / $t_cpsync" | bc -l)"
  printf 'lumipatch apply:        %6.2f s  %7.1f MiB/s  ratio %.2f (against cp -r + sync)\n' "$t_apply" "$(echo "$mib / $t_apply" | bc -l)" "$(echo "$t_cpsync / $t_apply" | bc -l)"
  printf 'lumipatch apply --no-sync: %6.2f s  %7.1f MiB/s  ratio %.2f\n' "$t_nosync" "$(echo "$mib / $t_nosync" | bc -l)" "$(echo "$t_cp / $t_nosync" | bc -l)"
  printf '  the same, one thread:   %6.2f s  %7.1f MiB/s  ratio %.2f\n' "$t_one" "$(echo "$mib / $t_one" | bc -l)" "$(echo "$t_cp / $t_one" | bc -l)"
  rm -rf "$work/tree" "$work/cp-copy" "$work/p1" "$work/p2" "$work/payload.arc" "$work/Patch.exe"
  ratios+=("ratio apply_durable_vs_cp_sync $(echo "$t_cpsync / $t_apply" | bc -l)"
           "ratio apply_nosync_vs_cp $(echo "$t_cp / $t_nosync" | bc -l)"
           "ratio apply_nosync_one_thread_vs_cp $(echo "$t_cp / $t_one" | bc -l)")
  if [ -n "$base" ]; then
    b_apply=$(best "${base_apply[@]}") b_nosync=$(best "${base_nosync[@]}")
    printf 'base apply:             %6.2f s  ratio %.2f (against cp -r + sync)\n' "$b_apply" "$(echo "$t_cpsync / $b_apply" | bc -l)"
    printf 'base apply --no-sync:   %6.2f s  ratio %.2f\n' "$b_nosync" "$(echo "$t_cp / $b_nosync" | bc -l)"
    ratios+=("ratio base_apply_durable_vs_cp_sync $(echo "$t_cpsync / $b_apply" | bc -l)"
             "ratio base_apply_nosync_vs_cp $(echo "$t_cp / $b_nosync" | bc -l)")
  fi
fi

# One directory of n files, sizes from lo to hi bytes.
one_dir_tree() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import os, random, sys
root, n, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(2)
block = os.urandom(hi)
d = os.path.join(root, "voice")
os.makedirs(d, exist_ok=True)
for i in range(n):
    with open(os.path.join(d, "v%06d.ogg" % i), "wb") as f:
        f.write(block[: rnd.randint(lo, hi)])
PY
}

# Installs an n-file directory into an empty directory and then over itself; prints the
# four times: cp -r, apply into empty, cp -r over its own copy, apply over installed; then
# the processor time of the apply over installed, of cp -r and of the apply into empty;
# then (with BASE and a fourth argument "with_base", else zeros) BASE's apply into empty
# and over installed, and its processor time into empty.
# Before each run over installed files, those files are flushed: on a file system that
# discards freed blocks (mount option "discard"), removing or truncating a file whose blocks
# reached the disk waits for the device, while one still only in the page cache frees
# nothing. Without the flush, small runs (done before writeback) would measure the cheap
# case and large ones the expensive one. cp -r over its own copy truncates every file, so it
# pays the same price and is the fair peer.
one_dir_run() {
  local n=$1 lo=$2 hi=$3 d="$work/one"
  rm -rf "$d"; mkdir -p "$d"
  one_dir_tree "$d/tree" "$n" "$lo" "$hi"
  "$tool" pack "$d/tree" -o "$d/payload.arc" >/dev/null
  "$tool" mkpe "$d/payload.arc" -o "$d/Patch.exe" >/dev/null
  make_prefix "$d/p"; mkdir -p "$d/p/drive_c/Game/voice"; sync
  local tc te tco to cpu cpuc cpue
  read -r tc cpuc < <(seconds_and_cpu cp -r "$d/tree" "$d/cp-copy")
  # cp -r leaves its copy dirty in the page cache: flush it, so that its writeback does not
  # run during (and get charged to) the apply that follows.
  sync
  read -r te cpue < <(seconds_and_cpu "$tool" apply --no-sync --image "$d/Patch.exe" --prefix "$d/p")
  sync
  tco=$(seconds cp -r "$d/tree/." "$d/cp-copy/")
  sync
  read -r to cpu < <(seconds_and_cpu "$tool" apply --no-sync --image "$d/Patch.exe" --prefix "$d/p")
  local be=0 bo=0 cpube=0
  if [ -n "$base" ] && [ "${4:-}" = with_base ]; then
    rm -rf "$d/p"; make_prefix "$d/p"; mkdir -p "$d/p/drive_c/Game/voice"; sync
    read -r be cpube < <(seconds_and_cpu "$base" apply --no-sync --image "$d/Patch.exe" --prefix "$d/p")
    sync
    bo=$(seconds "$base" apply --no-sync --image "$d/Patch.exe" --prefix "$d/p")
  fi
  rm -rf "$d"
  echo "$tc $te $tco $to $cpu $cpuc $cpue $be $bo $cpube"
}

if [[ $parts == *" 2 "* ]]; then
  n=${ONE_DIR:-20000}
  read -r tc te tco to cpu cpuc cpue be bo cpube < <(one_dir_run "$n" 1024 102400 with_base)
  printf '%d files of 1-100 KB in one directory:\n' "$n"
  printf '  cp -r:                           %7.2f s  (processor %.2f s)\n' "$tc" "$cpuc"
  printf '  apply --no-sync, empty dir:      %7.2f s  ratio %.2f  (processor %.2f s)\n' "$te" "$(echo "$tc / $te" | bc -l)" "$cpue"
  printf '  cp -r over installed:            %7.2f s\n' "$tco"
  printf '  apply --no-sync, over installed: %7.2f s  ratio %.2f (against cp -r), %.2f (against cp -r over installed)\n' \
    "$to" "$(echo "$tc / $to" | bc -l)" "$(echo "$tco / $to" | bc -l)"
  ratios+=("ratio one_dir_empty_vs_cp $(echo "$tc / $te" | bc -l)"
           "ratio one_dir_over_vs_cp $(echo "$tc / $to" | bc -l)"
           "ratio one_dir_over_vs_cp_over $(echo "$tco / $to" | bc -l)")
  if [ -n "$base" ]; then
    printf '  base, empty dir:                 %7.2f s  ratio %.2f  (processor %.2f s)\n' "$be" "$(echo "$tc / $be" | bc -l)" "$cpube"
    printf '  base, over installed:            %7.2f s  ratio %.2f (against cp -r over installed)\n' "$bo" "$(echo "$tco / $bo" | bc -l)"
    ratios+=("ratio base_one_dir_empty_vs_cp $(echo "$tc / $be" | bc -l)"
             "ratio base_one_dir_over_vs_cp_over $(echo "$tco / $bo" | bc -l)")
  fi
fi

if [[ $parts == *" 3 "* ]]; then
  echo "cost per file against directory size (100-byte files, apply --no-sync):"
  for n in ${CURVE:-1000 10000 100000}; do
    read -r tc te tco to cpu cpuc cpue < <(one_dir_run "$n" 100 100)
    printf '  %6d files: cp -r %6.1f us/file  empty %6.1f us/file  cp -r over %6.1f us/file  over %6.1f us/file  over (processor) %6.1f us/file\n' "$n" \
      "$(echo "$tc * 1000000 / $n" | bc -l)" "$(echo "$te * 1000000 / $n" | bc -l)" \
      "$(echo "$tco * 1000000 / $n" | bc -l)" "$(echo "$to * 1000000 / $n" | bc -l)" "$(echo "$cpu * 1000000 / $n" | bc -l)"
  done
fi

if [[ $parts == *" 4 "* ]]; then
  total=$((256 * 1024 * 1024))
  random_tree "$work/tree" 2000 "$total"
  "$tool" pack "$work/tree" -o "$work/payload.arc"
  "$tool" mkpe "$work/payload.arc" -o "$work/checked.exe"
  "$tool" mkpe "$work/payload.arc" -o "$work/unchecked.exe" --no-manifest
  rm -rf "$work/tree" "$work/payload.arc"
  all_checked=() all_unchecked=()
  for run in $(seq 1 "${RUNS:-1}"); do
    rm -rf "$work/p1" "$work/p2"
    make_prefix "$work/p1"; sync
    all_unchecked+=("$(seconds "$tool" apply --no-sync --image "$work/unchecked.exe" --prefix "$work/p1")")
    make_prefix "$work/p2"; sync
    all_checked+=("$(seconds "$tool" apply --no-sync --image "$work/checked.exe" --prefix "$work/p2")")
    printf 'run %d: apply --no-sync without a manifest %.2f s, with its checks %.2f s\n' "$run" \
      "${all_unchecked[-1]}" "${all_checked[-1]}"
  done
  best() { printf '%s\n' "$@" | sort -g | head -1; }
  t_unchecked=$(best "${all_unchecked[@]}") t_checked=$(best "${all_checked[@]}")
  ratios+=("ratio apply_checked_vs_unchecked $(echo "$t_unchecked / $t_checked" | bc -l)")
  rm -rf "$work/p1" "$work/p2" "$work/checked.exe" "$work/unchecked.exe"

  # check of 1 GiB: the installation is made by applying a patch of it.
  total=$((1024 * 1024 * 1024))
  random_tree "$work/tree" 256 "$total"
  "$tool" pack "$work/tree" -o "$work/big.arc"
  "$tool" mkpe "$work/big.arc" -o "$work/big.exe"
  rm -f "$work/big.arc"
  make_prefix "$work/p3"
  "$tool" apply --no-sync --image "$work/big.exe" --prefix "$work/p3" >/dev/null
  rm -rf "$work/tree"
  threads=$(nproc); [ "$threads" -gt 4 ] && threads=4
  game=$work/p3/drive_c/Game
  all_check=() all_sum=()
  for run in $(seq 1 "${RUNS:-1}"); do
    all_check+=("$(seconds "$tool" check --image "$work/big.exe" --prefix "$work/p3")")
    all_sum+=("$(seconds sh -c "find '$game' -name '*.bin' -print0 | xargs -0 -P $threads -n 16 sha256sum")")
    printf 'run %d: check of 1 GiB %.2f s, sha256sum in %d processes %.2f s\n' "$run" "${all_check[-1]}" "$threads" "${all_sum[-1]}"
  done
  t_check=$(best "${all_check[@]}") t_sum=$(best "${all_sum[@]}")
  ratios+=("ratio check_vs_parallel_sha256sum $(echo "$t_sum / $t_check" | bc -l)")
  rm -rf "$work/p3" "$work/big.exe"
fi

if [[ $parts == *" 5 "* ]]; then
  # Text of words drawn from a skewed vocabulary, and fixed-size records whose fields repeat.
  python3 - "$work/enc" "${ENC_FILES:-120}" <<'PY'
import os, random, struct, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(3000)]
weights = [1.0 / (i + 1) for i in range(len(words))]
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(64 << 10, 1 << 20)
    out = bytearray()
    if i % 2 == 0:
        while len(out) < size:
            out += (" ".join(rnd.choices(words, weights, k=rnd.randint(4, 14))).capitalize() + ".\n").encode()
        name = "t%04d.txt" % i
    else:
        k = 0
        while len(out) < size:
            out += struct.pack("<IHHfI8s", k, rnd.randint(0, 50), rnd.randint(0, 3) * 100, rnd.random() * 10,
                               0x1000 + (k % 64) * 16, rnd.choice(words)[:8].encode().ljust(8, b"\0"))
            k += 1
        name = "r%04d.dat" % i
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(out[:size]))
PY
  "$tool" pack "$work/enc" -o "$work/enc.arc" --encode qrisa-n
  "$tool" mkpe "$work/enc.arc" -o "$work/enc.exe"
  rm -f "$work/enc.arc"
  # --threads takes 1 to 4; xz gets as many processes.
  threads=$(nproc); [ "$threads" -gt 4 ] && threads=4
  cp -r "$work/enc" "$work/xz"
  find "$work/xz" -type f -print0 | xargs -0 -P "$threads" -n 4 xz -6 -T1
  mib=$(du -sm "$work/enc" | cut -f1)
  printf 'QRISA-N payload: %s bytes for %d MiB; the files by xz -6: %s bytes\n' "$(stat -c %s "$work/enc.exe")" \
    "$mib" "$(du -sb "$work/xz" | cut -f1)"
  all_enc=() all_xz=()
  for run in $(seq 1 "${RUNS:-1}"); do
    rm -rf "$work/p5" "$work/xz-run"
    make_prefix "$work/p5"; sync
    all_enc+=("$(seconds "$tool" apply --no-sync --threads "$threads" --image "$work/enc.exe" --prefix "$work/p5")")
    find "$work/p5/drive_c/Game" -type d -empty -delete
    diff -r "$work/enc" "$work/p5/drive_c/Game" >/dev/null || { echo "apply of the QRISA-N payload differs" >&2; exit 1; }
    cp -r "$work/xz" "$work/xz-run"; sync
    all_xz+=("$(seconds sh -c "find '$work/xz-run' -name '*.xz' -print0 | xargs -0 -P $threads -n 4 xz -d -k -T1")")
    printf 'run %d: apply --no-sync --threads %d of the QRISA-N payload %.2f s, xz -d in %d processes %.2f s\n' "$run" \
      "$threads" "${all_enc[-1]}" "$threads" "${all_xz[-1]}"
  done
  best() { printf '%s\n' "$@" | sort -g | head -1; }
  t_enc=$(best "${all_enc[@]}") t_xz=$(best "${all_xz[@]}")
  ratios+=("ratio apply_encoded_vs_parallel_xz $(echo "$t_xz / $t_enc" | bc -l)")
  rm -rf "$work/p5" "$work/xz-run" "$work/xz" "$work/enc" "$work/enc.exe"
fi

printf '%s\n' "${ratios[@]}"
