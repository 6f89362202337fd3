#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz build (build/fuzz/bin; cmake --preset fuzz):
#   fuzz.sh replay [target...]                  every committed corpus input and saved finding once
#   fuzz.sh run SECONDS [target...]             replay, then fuzz each target SECONDS seconds
#   fuzz.sh campaign SECONDS OUTDIR [target...] long runs, one target at a time at nice 19,
#                                               figures in OUTDIR/summary.txt
# Corpora: tests/fuzz/corpus/<target> (made by tests/fuzz/make_corpus.sh), dictionaries:
# tests/fuzz/<target>.dict, saved findings: tests/fuzz/regressions/<target>. A run never
# changes them; a finding fails the script and is left in a temporary directory to be saved.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${LUMI_FUZZ_BIN:-$root/build/fuzz/bin}"
src="$root/tests/fuzz"
all=(fuzz_archive fuzz_pe fuzz_xml fuzz_installlog fuzz_winereg fuzz_text fuzz_codec fuzz_klz fuzz_delta fuzz_qrisan_hosts fuzz_journal fuzz_manifest fuzz_versionblock)

usage() { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

# The inputs a target replays: its corpus and its saved findings (directories that exist).
inputs() {
  local t="$1" d
  for d in "$src/corpus/$t" "$src/regressions/$t"; do
    [ -d "$d" ] && echo "$d"
  done
  return 0
}

dict() { [ -f "$src/$1.dict" ] && echo "-dict=$src/$1.dict"; return 0; }

replay() {
  local t="$1" dirs
  mapfile -t dirs < <(inputs "$t")
  [ ${#dirs[@]} -gt 0 ] || { echo "$t: nothing to replay"; return 0; }
  if ! "$bin/$t" -runs=0 -rss_limit_mb=2048 "${dirs[@]}" > "$work/$t.replay.log" 2>&1; then
    tail -n 40 "$work/$t.replay.log"
    echo "FINDING: $t fails on a committed input (log above)"
    return 1
  fi
  echo "$t: replayed $(find "${dirs[@]}" -type f | wc -l) inputs"
}

fuzz() {
  local t="$1" seconds="$2" dirs d
  mkdir -p "$work/$t.corpus" "$work/$t.findings"
  mapfile -t dirs < <(inputs "$t")
  for d in "${dirs[@]}"; do cp -r "$d/." "$work/$t.corpus/"; done
  if ! "$bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 $(dict "$t") \
      -artifact_prefix="$work/$t.findings/" "$work/$t.corpus" > "$work/$t.fuzz.log" 2>&1; then
    tail -n 40 "$work/$t.fuzz.log"
    echo "FINDING: $t; the input is in $work/$t.findings (save it under tests/fuzz/regressions/$t)"
    return 1
  fi
  echo "$t: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.fuzz.log" | awk '{print $2}') runs in ${seconds}s, $(grep -o 'cov: [0-9]*' "$work/$t.fuzz.log" | tail -1)"
}

# A long run: restarted after each finding until the time is spent; every finding is kept.
campaign() {
  local t="$1" seconds="$2" out="$3" start now left execs=0 runs cov="" dirs d n=0
  mkdir -p "$out/bin" "$out/corpus/$t" "$out/findings/$t"
  cp "$bin/$t" "$out/bin/$t"  # a rebuild meanwhile does not touch the running target
  mapfile -t dirs < <(inputs "$t")
  for d in "${dirs[@]}"; do cp -r "$d/." "$out/corpus/$t/"; done
  start=$(date +%s)
  while :; do
    now=$(date +%s)
    left=$((seconds - (now - start)))
    [ "$left" -gt 0 ] || break
    n=$((n + 1))
    nice -n 19 "$out/bin/$t" -max_total_time="$left" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
      $(dict "$t") -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" > "$out/$t.$n.log" 2>&1 || true
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.$n.log" | awk '{print $2}' | tail -1)
    execs=$((execs + ${runs:-0}))
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$out/$t.$n.log" | tail -1 || true)
  done
  echo "$t: $((now - start))s, $execs runs, $cov, corpus $(ls "$out/corpus/$t" | wc -l) inputs," \
       "findings $(ls "$out/findings/$t" | wc -l)" | tee -a "$out/summary.txt"
}

[ $# -ge 1 ] || usage
mode="$1"
shift
case "$mode" in
  replay)
    work="$(mktemp -d)"
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
    for t in "${targets[@]}"; do replay "$t"; done
    rm -rf "$work"
    ;;
  run)
    [ $# -ge 1 ] || usage
    seconds="$1"
    shift
    work="$(mktemp -d)"
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
    for t in "${targets[@]}"; do replay "$t"; done
    for t in "${targets[@]}"; do fuzz "$t" "$seconds"; done
    rm -rf "$work"
    ;;
  campaign)
    [ $# -ge 2 ] || usage
    seconds="$1"
    out="$2"
    shift 2
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
    for t in "${targets[@]}"; do campaign "$t" "$seconds" "$out"; done
    ;;
  *) usage ;;
esac
