#!/usr/bin/env bash
# Packs the user-test initramfs: busybox (static) with its applets in
# /bin, the runner as /init, and the test programs in /utests.
#
#   gen-user-initramfs.sh OUT BUSYBOX RUNNER PROGRAM...
#   gen-user-initramfs.sh --init-only OUT PROGRAM [FILE...]
#   gen-user-initramfs.sh --shell OUT BUSYBOX INIT [INITTAB]
#
# writes the newc archive OUT; the second form holds PROGRAM as /init,
# empty /proc and /sys and each FILE in / under its own name, and nothing
# else; the third is a busybox system: busybox with every applet
# it has in /bin, the user and group root in /etc/passwd and /etc/group,
# and INIT as /init. With INITTAB it is a system such as the interactive
# one of `make run`: busybox's init is /init, INITTAB its /etc/inittab,
# INIT its start-up script /etc/init.d/rcS, shell-profile.sh (beside
# this script) the login shells' /etc/profile, /etc/hosts names the
# loopback addresses "localhost", and tools/zid4-manifest.sh is
# /bin/zid4-manifest.sh, as in the zid4 tests, to compare a mounted zid4
# tree with the manifest `zid4-image dump` prints on the host. Every
# busybox system has
# test-lib.sh (beside this script) as /lib/test.sh for the tests' scripts. In the first form a
# PROGRAM given as --tool=PATH is a host program the tests run: it goes to
# /bin with the shared libraries it loads, at their own paths
# (--tool=PATH:NAME installs it as NAME); --lib=PATH is a library such a
# program loads that this machine lacks, put in /usr/lib/x86_64-linux-gnu;
# --static=PATH is a static program the tests run (one of another
# class, such as an i386 program), put in /bin as it is;
# --also=PATH is the runner's list of the programs that run again in other
# configurations, put in /utest-also.
set -euo pipefail

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

pack() {
  (cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$1.tmp"
  mv "$1.tmp" "$1"
}

if [ "$1" = --init-only ]; then
  mkdir -p "$tree/dev" "$tree/proc" "$tree/sys"
  cp "$3" "$tree/init"
  chmod 0755 "$tree/init"
  for f in "${@:4}"; do
    cp "$f" "$tree/"
  done
  pack "$2"
  exit 0
fi

if [ "$1" = --shell ]; then
  mkdir -p "$tree/bin" "$tree/dev" "$tree/proc" "$tree/sys" "$tree/tmp" "$tree/root" "$tree/etc" "$tree/lib"
  cp "$3" "$tree/bin/busybox"
  cp "$(dirname "$0")/test-lib.sh" "$tree/lib/test.sh"
  for applet in $("$3" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$tree/etc/passwd"
  printf 'root:x:0:\n' >"$tree/etc/group"
  if [ $# -ge 5 ]; then
    mkdir -p "$tree/etc/init.d"
    ln -s bin/busybox "$tree/init"
    cp "$4" "$tree/etc/init.d/rcS"
    cp "$5" "$tree/etc/inittab"
    cp "$(dirname "$0")/shell-profile.sh" "$tree/etc/profile"
    # /mnt: where the shell mounts a disk image that `make run DISK=` attached.
    mkdir -p "$tree/mnt"
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$tree/etc/hosts"
    cp "$(dirname "$0")/../tools/zid4-manifest.sh" "$tree/bin/zid4-manifest.sh"
    chmod 0755 "$tree/etc/init.d/rcS" "$tree/bin/zid4-manifest.sh"
    chmod 0644 "$tree/etc/inittab" "$tree/etc/profile" "$tree/etc/hosts"
  else
    cp "$4" "$tree/init"
    chmod 0755 "$tree/init"
  fi
  chmod 0755 "$tree/bin/busybox"
  chmod 0644 "$tree/etc/passwd" "$tree/etc/group" "$tree/lib/test.sh"
  chmod 1777 "$tree/tmp"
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
  case "$p" in
    --tool=*)
      tool=${p#--tool=}
      # PATH:NAME installs it under another name (one busybox also has).
      case "$tool" in
        *:*) cp "${tool%%:*}" "$tree/bin/${tool##*:}"; tool=${tool%%:*} ;;
        *) cp "$tool" "$tree/bin/" ;;
      esac
      for lib in $(ldd "$tool" | awk '/=> \// { print $3 } /^[[:space:]]*\// { print $1 }'); do
        mkdir -p "$tree$(dirname "$lib")"
        cp -L "$lib" "$tree$lib"
      done
      ;;
    --static=*)
      cp "${p#--static=}" "$tree/bin/"
      ;;
    --also=*)
      # Which programs run again in which other configuration.
      cp "${p#--also=}" "$tree/utest-also"
      ;;
    --lib=*)
      # A library of a tool that is not on this machine.
      mkdir -p "$tree/usr/lib/x86_64-linux-gnu"
      cp -L "${p#--lib=}" "$tree/usr/lib/x86_64-linux-gnu/"
      ;;
    *) cp "$p" "$tree/utests/" ;;
  esac
done
chmod 1777 "$tree/tmp"

pack "$out"
