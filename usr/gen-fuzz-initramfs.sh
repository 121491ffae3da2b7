#!/usr/bin/env bash
# Packs the system-call fuzzer's initramfs: Debian's trinity and the C
# library it links with (usr/fuzz/packages.txt, taken with usr/fetch-debs.sh,
# not installed), busybox with every applet, the runas helper and the fuzz
# script as /init.
#
#   gen-fuzz-initramfs.sh OUT APTDIR DEBDIR BUSYBOX RUNAS INIT [PROGRAM...]
#
# Each PROGRAM (a fuzzer built in this tree) goes to /bin.
# APTDIR holds apt's view of the archive and DEBDIR the downloaded
# packages, both kept between builds.
set -euo pipefail

out=$1 aptdir=$2 debdir=$3 busybox=$4 runas=$5 init=$6
shift 6
usr=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
"$usr/fetch-debs.sh" "$aptdir" "$debdir" "$tree" "$usr/fuzz/packages.txt"
rm -rf "$tree/usr/share"
mkdir -p "$tree/bin" "$tree/dev" "$tree/proc" "$tree/sys" "$tree/tmp" "$tree/etc"
cp "$busybox" "$tree/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || [ -e "$tree/bin/$applet" ] || ln -s busybox "$tree/bin/$applet"
done
cp "$runas" "$tree/bin/runas"
# The fuzzers built in this tree, beside trinity.
for prog in "$@"; do
  cp "$prog" "$tree/bin/"
  chmod 0755 "$tree/bin/${prog##*/}"
done
cp "$init" "$tree/init"
chmod 0755 "$tree/init" "$tree/bin/busybox" "$tree/bin/runas"
chmod 1777 "$tree/tmp"
(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$out.tmp"
mv "$out.tmp" "$out"
