#!/usr/bin/env bash
# Packs the user-test initramfs: busybox (static) with its applets in
# /bin, the runner as /init, and the test programs in /utests.
#
#   gen-user-initramfs.sh OUT BUSYBOX RUNNER PROGRAM...
#   gen-user-initramfs.sh --init-only OUT PROGRAM
#   gen-user-initramfs.sh --shell OUT BUSYBOX INIT [PROGRAM...]
#
# writes the newc archive OUT; the second form holds PROGRAM as /init and
# nothing else; the third is the interactive system of `make run`: busybox
# with every applet it has in /bin and INIT as /init (and any PROGRAM in
# /bin beside them).
set -euo pipefail

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

pack() {
  (cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$1.tmp"
  mv "$1.tmp" "$1"
}

if [ "$1" = --init-only ]; then
  mkdir -p "$tree/dev"
  cp "$3" "$tree/init"
  chmod 0755 "$tree/init"
  pack "$2"
  exit 0
fi

if [ "$1" = --shell ]; then
  mkdir -p "$tree/bin" "$tree/dev" "$tree/proc" "$tree/sys" "$tree/tmp" "$tree/root" "$tree/etc"
  cp "$3" "$tree/bin/busybox"
  for applet in $("$3" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"
  done
  cp "$4" "$tree/init"
  chmod 0755 "$tree/init" "$tree/bin/busybox"
  chmod 1777 "$tree/tmp"
  for p in "${@:5}"; do
    cp "$p" "$tree/bin/"
  done
  pack "$2"
  exit 0
fi

out=$1
busybox=$2
runner=$3
shift 3

mkdir -p "$tree/bin" "$tree/utests" "$tree/tmp" "$tree/dev" "$tree/proc"
cp "$busybox" "$tree/bin/busybox"
for applet in sh true false seq wc sleep kill mkdir mv ln rm uname cat echo test [ grep mount mknod ls; do
  ln -s busybox "$tree/bin/$applet"
done
cp "$runner" "$tree/init"
chmod 0755 "$tree/init" "$tree/bin/busybox"
for p in "$@"; do
  cp "$p" "$tree/utests/"
done
chmod 1777 "$tree/tmp"

pack "$out"
