#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# Safe to run repeatedly: it only calls apt-get when something is absent.
# Beyond Debian's base system (coreutils, findutils, grep, sed, mawk,
# util-linux, apt) the build, the tests and their scripts call only what
# these bring.
set -euo pipefail

pkgs=(
  # the compilers, the build and the cache; binutils (ld, nm) comes with
  # g++; the host test programs link with LLVM's linker (cmake/korvu.cmake)
  g++ cmake ninja-build make ccache lld
  # the DWARF reader of the image's type-information generator (tools/btfgen)
  libdw-dev
  # host tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the boot tests: QEMU, and Python for the scripted serial sessions
  qemu-system-x86 python3
  # the Unicode Character Database the normalisation tables are checked against
  unicode-data
  # the user-test programs and the initramfs images; procps for pmap
  musl-tools busybox-static cpio procps
  # partition tables written for the partition parsers' tests
  fdisk gdisk
  # Debian's source packages of the decoders (apt-get source, dpkg-source)
  # and the compressors of the test initramfs images
  dpkg-dev gzip xz-utils zstd lzop lz4 bzip2
  zlib1g-dev liblzma-dev libzstd-dev liblzo2-dev liblz4-dev libbz2-dev
  # make fuzz (and the fuzz build in CI)
  clang libclang-rt-14-dev
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_install() { $sudo apt-get install -y -q --no-install-recommends "$@"; }
echo "install-deps: installing ${missing[*]}"
if ! apt_install "${missing[@]}"; then
  $sudo apt-get update -q
  apt_install "${missing[@]}"
fi
