#!/bin/sh
# Prints the manifest of a directory tree, the same text "zid4-image dump"
# prints for the tree in an image, with busybox's find, stat, sha256sum,
# readlink and sort (run it in the guest, or on the host with busybox):
#
#   TYPE MODE UID GID LINKS SIZE BLOCKS MTIME CTIME CONTENT PATH[ -> TARGET]
#
# Usage: zid4-manifest.sh [-B] DIR    (-B: "-" for every block count, to
# compare trees on file systems that allocate differently)
#
# BB names the multi-call binary ("busybox" by default; empty runs the
# commands of that name on PATH).
set -eu
BB=${BB-busybox}
blocks=1
if [ "${1-}" = "-B" ]; then
	blocks=0
	shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [-B] DIR" >&2; exit 2; }
cd "$1"

$BB find . | LC_ALL=C $BB sort | while IFS= read -r p; do
	# raw mode (hex), owner, group, links, size, blocks, mtime, ctime,
	# device major and minor (hex)
	set -- $($BB stat -c '%f %u %g %h %s %b %Y %Z %t %T' "$p")
	mode=$((0x$1))
	perm=$(printf '%04o' $((mode & 4095)))
	links=$4 size=$5 nblocks=$6 content=- suffix=
	[ $blocks -eq 1 ] || nblocks=-
	case $((mode >> 12)) in
	8)  t=f; content=$($BB sha256sum < "$p"); content=${content%% *} ;;
	4)  t=d; links=-; size=-; nblocks=- ;;
	10) t=l; suffix=" -> $($BB readlink "$p")" ;;
	2)  t=c; content=$((0x$9)),$((0x${10})) ;;
	6)  t=b; content=$((0x$9)),$((0x${10})) ;;
	1)  t=p ;;
	12) t=s ;;
	*)  t='?' ;;
	esac
	echo "$t $perm $2 $3 $links $size $nblocks $7 $8 $content $p$suffix"
done
