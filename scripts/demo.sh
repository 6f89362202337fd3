#!/usr/bin/env bash
# Demo: builds lumipatch, packs a sample payload into an archive and lists it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target lumipatch >/dev/null
tool=build/linux/bin/lumipatch
work=build/demo
rm -rf "$work"
mkdir -p "$work"
cp -r demo/payload "$work/payload"
"$tool" pack "$work/payload" -o "$work/payload.arc"
echo "== lumipatch list $work/payload.arc"
"$tool" list "$work/payload.arc"
