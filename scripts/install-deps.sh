#!/usr/bin/env bash
# Installs (as root, with apt-get) everything the builds, tests and demo need on Debian 12.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ pkg-config python3 locales
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 xvfb xauth xdotool x11-utils imagemagick fonts-ipafont-gothic python3-pefile
  zlib1g-dev libexpat1-dev libxml2-dev liblzma-dev libzstd-dev
)
# The signing test of Patch.exe: Authenticode signatures and a self-made certificate.
pkgs+=(osslsigncode openssl)
# Benchmark peer of the kit heap.
pkgs+=(libmimalloc-dev)
# Benchmark peer of the XML reader and writer.
pkgs+=(libpugixml-dev)
# The linux-i686 build: Debian's i686 cross compiler; its tests run under qemu-i386 and
# take iconv's code-page modules from libc6-i386.
pkgs+=(g++-i686-linux-gnu qemu-user libc6-i386)
# SHA-256 from OpenSSL's libcrypto: the build machine's, and the i386 one of the linux-i686
# build (Debian multiarch; both at the same version, which apt-get keeps together).
pkgs+=(libssl-dev libssl-dev:i386)
# The release checks: manual pages rendered (groff), the zsh completion parsed, the package
# built and installed (dpkg).
pkgs+=(groff-base zsh dpkg)
# The fuzz build: clang with libFuzzer and the sanitizer runtimes.
pkgs+=(clang libclang-rt-dev)
# The layout check of changed lines (scripts/check-format.sh).
pkgs+=(clang-format)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
# Wine runs the Windows build with code page 932 only under a Japanese locale.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$'; then
  sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
