#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# Safe to run repeatedly: it only calls apt-get when something is absent.
# Beyond Debian's base system (coreutils, findutils, grep, sed, mawk,
# util-linux, apt) the build, the tests and their scripts call only what
# these bring.
set -euo pipefail

pkgs=(
  # the compilers, the build and the cache; binutils (ld, nm) comes with g++
  g++ cmake ninja-build make ccache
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
# The host test programs link with gold when it is there, in a third of
# the default linker's time (cmake/korvu.cmake). binutils brings it up to
# Debian 12; from Debian 13 on it is a package of its own.
have_gold() { command -v ld.gold >/dev/null 2>&1; }
[ ${#missing[@]} -eq 0 ] && have_gold && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_install() { $sudo apt-get install -y -q --no-install-recommends "$@"; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  if ! apt_install "${missing[@]}"; then
    $sudo apt-get update -q
    apt_install "${missing[@]}"
  fi
fi
# Asked for by name only where Debian knows it (Debian 12's binutils
# provides it): a release without gold links with the default linker.
if ! have_gold && apt-cache show binutils-gold >/dev/null 2>&1; then
  echo "install-deps: installing binutils-gold"
  apt_install binutils-gold
fi
