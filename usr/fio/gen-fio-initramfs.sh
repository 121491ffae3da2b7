#!/usr/bin/env bash
# Packs the fio run's initramfs: Debian's fio with everything it depends
# on (packages.txt, taken with usr/fetch-debs.sh --closure, not
# installed), as a merged-/usr tree with the loader's cache, busybox
# (static) for the harness and INIT as /init.
#
#   gen-fio-initramfs.sh OUT APTDIR DEBDIR PACKAGES INIT BUSYBOX
#
# APTDIR holds apt's view of the archive and DEBDIR the downloaded
# packages, both kept between builds. Every library a program or library
# of the tree names must be in it, or the packing fails naming it.
set -euo pipefail

. "$(dirname "$0")/../debian-tree.sh"
debian_who=gen-fio-initramfs

out=$1 aptdir=$2 debdir=$3 packages=$4 init=$5 busybox=$6

tree=$(mktemp -d "${out%/*}/fio-tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
"$(dirname "$0")/../fetch-debs.sh" --closure --versions "$out.versions.tmp" "$aptdir" "$debdir" "$tree" "$packages"
mv "$out.versions.tmp" "$out.versions"
debian_tree_merge_usr "$tree"
debian_tree_drop_docs "$tree"
# What fio never loads: Python and Perl (for its helper scripts and the
# packages' maintainer scripts), the character-set converters and the
# shared data.
rm -rf "$tree"/usr/lib/python3* "$tree"/usr/lib/x86_64-linux-gnu/perl* "$tree"/usr/lib/x86_64-linux-gnu/gconv \
  "$tree"/usr/share
debian_tree_check_libraries "$tree" "$packages"
ldconfig -r "$tree"
mkdir -p "$tree"/{dev,proc,sys,tmp,run} "$tree/usr/lib/korvu"
chmod 1777 "$tree/tmp"
cp "$busybox" "$tree/usr/lib/korvu/busybox"
cp "$init" "$tree/init"
chmod 0755 "$tree/init" "$tree/usr/lib/korvu/busybox"
(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$out.tmp"
mv "$out.tmp" "$out"
