#!/usr/bin/env bash
# Builds all five configurations and runs every test: Linux (plain and sanitized), the
# Windows x86-64 build under wine64 and the Linux i686 build under qemu-i386. The Windows
# i686 build is built warning-free but cannot run here. First come the checks of the
# sources themselves: the layout of the lines changed (scripts/check-format.sh) and no
# include circle among the tree's files (scripts/check-includes.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "=== sources"
bash scripts/check-format.sh
python3 scripts/check-includes.py

# build PRESET [TARGET]: configures and builds the preset (only TARGET when given) with its
# log in build/PRESET.build.log; a failed build or any warning ends the run.
build() {
  local preset=$1 log=build/$1.build.log
  echo "=== build $preset"
  cmake --preset "$preset" >/dev/null
  mkdir -p build
  if ! cmake --build --preset "$preset" -j "$jobs" ${2:+--target "$2"} >"$log" 2>&1; then
    grep -E -A5 'error|FAILED' "$log" | head -80
    echo "build $preset failed"
    exit 1
  fi
  if grep -E 'warning:' "$log"; then
    echo "build $preset has warnings"
    exit 1
  fi
}

for preset in linux linux-asan win32 win64; do
  build "$preset"
done
# Notes (never a failure) on units that need each other's definitions.
python3 scripts/check-includes.py --definitions build/linux

# Make the wine prefix once, before test programs start in parallel.
(cd build/win64/tests && ../../../tests/wine-run.sh cmd /c exit >/dev/null 2>&1 || true)

status=0
for preset in linux linux-asan win64; do
  echo "=== test $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done

# The dialog's screenshots from the wine64 end-to-end run (the damaged and wrong-version
# messages among them) stay in build/win64/e2e/ as the run's evidence.
ls build/win64/e2e/*.png 2>/dev/null | sed 's/^/screenshot: /' || true

# The 32-bit Linux build: built warning-free, then every test runs under qemu-i386, the kit
# and codec programs once on a processor without SSE2 and once on the richest model.
started=$(date +%s)
build linux-i686
echo "=== test linux-i686"
ctest --preset linux-i686 -j "$jobs" || status=1
echo "linux-i686 stage: $(($(date +%s) - started)) s"

# Release stage: the static lumipatch and its Debian package, built and checked once
# (scripts/release.sh; the results land in build/release/).
LUMI_JOBS=$jobs bash scripts/release.sh || status=1

# Fuzz stage: the libFuzzer targets (clang) replay their corpora and saved findings, then
# fuzz about 20 s each; a finding fails the run.
echo "=== fuzz"
build fuzz fuzz_targets
bash scripts/fuzz.sh run "${LUMI_FUZZ_SECONDS:-20}" || status=1
exit $status
