#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# Safe to run repeatedly: it only calls apt-get when something is absent.
set -euo pipefail

pkgs=(
  g++ cmake ninja-build make ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qemu-system-x86
  musl-tools busybox-static cpio
  dpkg-dev gzip xz-utils zstd lzop lz4 bzip2
  zlib1g-dev liblzma-dev libzstd-dev liblzo2-dev liblz4-dev libbz2-dev
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_install() { $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; }
if ! apt_install; then
  $sudo apt-get update -q
  apt_install
fi
