#!/usr/bin/env bash
# Packs the system-call fuzzer's initramfs: Debian's trinity and the C
# library it links with (taken as packages, not installed), busybox with
# every applet, the runas helper and the fuzz script as /init.
#
#   gen-fuzz-initramfs.sh OUT DEBDIR BUSYBOX RUNAS INIT
#
# DEBDIR caches the downloaded packages between builds.
set -euo pipefail

out=$1 debdir=$2 busybox=$3 runas=$4 init=$5
mkdir -p "$debdir"
for pkg in trinity libc6; do
  if ! ls "$debdir/${pkg}_"*.deb >/dev/null 2>&1; then
    (cd "$debdir" && apt-get download "$pkg")
  fi
done

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for deb in "$debdir"/trinity_*.deb "$debdir"/libc6_*.deb; do
  dpkg-deb -x "$deb" "$tree"
done
rm -rf "$tree/usr/share"
mkdir -p "$tree/bin" "$tree/dev" "$tree/proc" "$tree/sys" "$tree/tmp" "$tree/etc"
cp "$busybox" "$tree/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || [ -e "$tree/bin/$applet" ] || ln -s busybox "$tree/bin/$applet"
done
cp "$runas" "$tree/bin/runas"
cp "$init" "$tree/init"
chmod 0755 "$tree/init" "$tree/bin/busybox" "$tree/bin/runas"
chmod 1777 "$tree/tmp"
(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$out.tmp"
mv "$out.tmp" "$out"
