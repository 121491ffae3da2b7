#!/usr/bin/env bash
# disk-boot.sh QEMU-TEST TEST-IMAGE ZID4-IMAGE BUILD-DIR
#
# zid4's inodes, block bitmaps and extent trees on NVMe (the cases of
# disk_ktest.cpp): the host fills a 1K-block image with zid4-image from a
# tree of twenty files written in one byte pattern, with holes of whole
# pages, one of them fragmented enough for a tree of three levels; one
# boot refuses a damaged inode, then loads every inode, reads every block
# through the trees and checks every group's bitmap. Exits non-zero on any
# failure.
set -eu
qemu_test=$1 image=$2 tool=$3 dir=$4
name=boot.zid4.disk
fs=$dir/$name.img
tree=$dir/$name-tree
trap 'rm -rf "$fs" "$tree"' EXIT
rm -rf "$fs" "$tree"
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(root + "/d")
def pattern(start, n):
    return bytes(((o * 7 + (o >> 10)) & 0xff) for o in range(start, start + n))
for i in range(20):
    path = "%s/%sf%02d" % (root, "d/" if i % 2 else "", i)
    with open(path, "wb") as f:
        # Data in the even 4K pages of the file, holes in the odd ones.
        pages = 701 if i == 19 else 1 + 2 * i
        for p in range(0, pages, 2):
            f.seek(p * 4096)
            f.write(pattern(p * 4096, 4096 if p + 1 < pages else 1000 + i))
PY
"$tool" make "$fs" 24M -b 1024 -d "$tree"

"$qemu_test" --timeout ${DISK_TIMEOUT:-180} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check ktest=zid4disk." \
  --expect-order "iget: checksum invalid" \
  --expect-order "\] zid4disk: inode [0-9]+ with a damaged checksum refused$" \
  --expect-order "\] zid4disk: 20 files, [0-9]+ mapped blocks, deepest tree 2$" \
  --expect-order "\] zid4disk: [0-9]+ block bitmaps verified$" \
  --expect "\] zid4disk: [0-9]+ bytes of inode [0-9]+ read with [0-9]+ read requests for [0-9]+ pages$" \
  --expect "\] zid4disk: 4 threads allocated [0-9]+ clusters in [0-9]+ extents$" \
  --expect "\] zid4disk: ([0-9]+) of \1 groups as they were after the frees$" \
  --expect-order "ktest: summary: 4 passed, 0 failed" \
  --reject "ktest: FAIL|Oops|BUG:|WARNING|QID [0-9]+ timeout" "$image" -- -smp 2 \
  -drive file="$fs",if=none,id=f0,format=raw -device nvme,id=c0,serial=z1 -device nvme-ns,bus=c0,drive=f0,nsid=1

# The refused inode is the one error on record, and nothing else changed.
if out=$("$tool" check "$fs"); then
  echo "disk-boot: the refused inode left no error record" >&2; exit 1
fi
echo "$out"
[[ "$out" == "FAULT sb-errors: the superblock records errors (1)"$'\n'"1 fault(s)" ]] ||
  { echo "disk-boot: the tool found other faults" >&2; exit 1; }
