#!/usr/bin/env bash
# Builds what a release ships, once: the static, stripped lumipatch (preset linux-release,
# warning-free), runs its checks (the program in an empty root, the install tree, the
# package's install/remove cycle, the command-line checks against the static program) and
# makes the Debian package. Both land in build/release/:
#   lumipatch-VERSION-x86_64-linux    the program, for any Linux (copy it anywhere)
#   lumipatch_VERSION_amd64.deb       the package (dpkg -i)
# scripts/test.sh runs it as its release stage.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${LUMI_JOBS:-$(nproc)}
preset=linux-release
build=build/$preset

echo "=== build $preset"
cmake --preset "$preset" >/dev/null
mkdir -p build
if ! cmake --build --preset "$preset" -j "$jobs" >"build/$preset.build.log" 2>&1; then
  grep -E -A5 'error|FAILED' "build/$preset.build.log" | head -80
  echo "build $preset failed"
  exit 1
fi
# glibc's link-time notes that a static program calling dlopen or getaddrinfo needs glibc's
# shared libraries when it reaches those calls concern code the tool never reaches (a static
# libcrypto's engine loader and socket BIOs); every other warning fails the build.
if grep -E 'warning:' "build/$preset.build.log" |
    grep -vE "warning: Using '[A-Za-z_0-9]+' in statically linked applications requires at runtime"; then
  echo "build $preset has warnings"
  exit 1
fi

echo "=== test $preset"
ctest --preset "$preset" -j "$jobs"

echo "=== package"
out=build/release
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$PWD/../release/cpack" >/dev/null)
mv "$out"/cpack/lumipatch_*.deb "$out/"
rm -rf "$out/cpack"
version=$("$build/bin/lumipatch" --version | sed -n 's/^lumipatch \([^ ]*\) .*/\1/p')
cp "$build/bin/lumipatch" "$out/lumipatch-$version-$(uname -m)-linux"
(cd "$out" && sha256sum -- * >SHA256SUMS && ls -l)
