#!/usr/bin/env bash
# disk-boot.sh QEMU-TEST TEST-IMAGE ZID4-IMAGE BUILD-DIR
#
# zid4's inodes, block bitmaps and extent trees on NVMe (the cases of
# disk_ktest.cpp): the host fills a 1K-block image with zid4-image from a
# tree of twenty files written in one byte pattern, with holes of whole
# pages, one of them fragmented enough for a tree of three levels; one
# boot refuses a damaged inode, then loads every inode, reads every block
# through the trees and checks every group's bitmap. The same boot records
# orphans through the journal on two more images and takes over an MMP
# block on a fourth (orphan_ktest.cpp); the tool then finds them recorded
# and the MMP block clean. Two more images take buffered writes through
# the journal, one with delayed allocation, one with blocks written
# unwritten and converted (write_back_ktest.cpp); they check clean and
# hold the bytes written. A last image gets attributes and an access list
# through the VFS and the journal (xattr_ktest.cpp) and checks clean. Two
# more take name-space calls on a writable mount (namespace_ktest.cpp),
# one of them an indirect-mapped file; both check clean, the first one
# holds exactly the names the calls left. A last one is mounted
# read-write, frozen, remounted and switched read-only in an emergency
# (rw_ktest.cpp), and checks clean. Exits non-zero on any failure.
set -eu
qemu_test=$1 image=$2 tool=$3 dir=$4
name=boot.zid4.disk
fs=$dir/$name.img
tree=$dir/$name-tree
ofile=$dir/$name-ofile.img olist=$dir/$name-olist.img mmp=$dir/$name-mmp.img otree=$dir/$name-otree
wda=$dir/$name-wda.img wuw=$dir/$name-wuw.img wjd=$dir/$name-wjd.img wtree=$dir/$name-wtree
xa=$dir/$name-xa.img xtree=$dir/$name-xtree
ns=$dir/$name-ns.img ind=$dir/$name-ind.img rw=$dir/$name-rw.img
trap 'rm -rf "$fs" "$tree" "$ofile" "$olist" "$mmp" "$otree" "$wda" "$wuw" "$wjd" "$wtree" "$xa" "$xtree" "$ns" "$ind" "$rw"' EXIT
rm -rf "$fs" "$tree" "$ofile" "$olist" "$mmp" "$otree" "$wda" "$wuw" "$wjd" "$wtree" "$xa" "$xtree" "$ns" "$ind" "$rw"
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
mkdir -p "$otree" && printf 'orphan' >"$otree/f"
"$tool" make "$ofile" 8M -b 1024 -O orphan_file -E orphan_file_blocks=2 -d "$otree"
"$tool" make "$olist" 8M -b 1024 -d "$otree"
"$tool" make "$mmp" 8M -b 1024 -O mmp,^has_journal -d "$otree"
mkdir -p "$wtree" && head -c 10000 /dev/zero | tr '\0' a >"$wtree/f"
"$tool" make "$wda" 16M -b 4096 -E label=wb-delalloc -d "$wtree"
"$tool" make "$wuw" 8M -b 1024 -E label=wb-unwritten -d "$wtree"
"$tool" make "$wjd" 8M -b 1024 -E label=wb-journalled -d "$wtree"
# Attributes and an access list set through the journal (xattr_ktest.cpp).
mkdir -p "$xtree" && printf 'f' >"$xtree/f" && printf 'g' >"$xtree/g"
"$tool" make "$xa" 8M -b 1024 -d "$xtree"
"$tool" make "$rw" 8M -b 1024 -d "$otree"

# Sets (1) or clears (0) the mmp feature bit of an image, keeping the
# superblock's checksum right: the mount refuses the feature.
mmp_bit() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
def crc32c(crc, data):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc
path, on = sys.argv[1], sys.argv[2] == "1"
with open(path, "r+b") as f:
    f.seek(1024)
    sb = bytearray(f.read(1024))
    incompat = struct.unpack_from("<I", sb, 0x60)[0]
    incompat = incompat | 0x100 if on else incompat & ~0x100
    struct.pack_into("<I", sb, 0x60, incompat)
    struct.pack_into("<I", sb, 0x3FC, crc32c(0xFFFFFFFF, sb[:0x3FC]))
    f.seek(1024)
    f.write(sb)
PY
}
mmp_bit "$mmp" 0
"$tool" make "$ns" 16M -b 1024 -d "$otree"
"$tool" make "$ind" 16M -b 1024 -O ^extent -d "$otree"

"$qemu_test" --timeout ${DISK_TIMEOUT:-180} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check ktest=zid4disk." \
  --expect-order "iget: checksum invalid" \
  --expect-order "\] zid4disk: inode [0-9]+ with a damaged checksum refused$" \
  --expect-order "\] zid4disk: 20 files, [0-9]+ mapped blocks, deepest tree 2$" \
  --expect-order "\] zid4disk: [0-9]+ block bitmaps verified$" \
  --expect "\] zid4disk: [0-9]+ bytes of inode [0-9]+ read with [0-9]+ read requests for [0-9]+ pages$" \
  --expect "\] zid4disk: orphan inode [0-9]+ recorded in the orphan file$" \
  --expect "write access unavailable, skipping orphan cleanup" \
  --expect "\] zid4disk: orphan inode [0-9]+ on the orphan list$" \
  --expect "\] zid4disk: kmmpd started and stopped clean$" \
  --expect "\] zid4disk: 4 threads allocated [0-9]+ clusters in [0-9]+ extents$" \
  --expect "\] zid4disk: ([0-9]+) of \1 groups as they were after the frees$" \
  --expect "\] zid4disk: 1058476 bytes of inode [0-9]+ written back in ordered mode$" \
  --expect "\] zid4disk: 261 blocks of inode [0-9]+ written unwritten and converted$" \
  --expect "\] zid4disk: 68536 bytes of inode [0-9]+ written through the journal$" \
  --expect "\] zid4disk: 4 attributes and an access list set through the journal$" \
  --expect "\] zid4disk: name-space calls done, inode [0-9]+ freed at its last close$" \
  --expect "\] zid4disk: indirect file written, truncated and removed$" \
  --expect "\] zid4disk: read-write mount frozen, remounted and journalled$" \
  --expect "Emergency Remount complete$" \
  --expect-order "ktest: summary: 14 passed, 0 failed" \
  --reject "ktest: FAIL|Oops|BUG:|WARNING|QID [0-9]+ timeout" "$image" -- -smp 2 \
  -drive file="$fs",if=none,id=f0,format=raw -device nvme,id=c0,serial=z1 -device nvme-ns,bus=c0,drive=f0,nsid=1 \
  -drive file="$ofile",if=none,id=f1,format=raw -device nvme-ns,bus=c0,drive=f1,nsid=2 \
  -drive file="$olist",if=none,id=f2,format=raw -device nvme-ns,bus=c0,drive=f2,nsid=3 \
  -drive file="$mmp",if=none,id=f3,format=raw -device nvme-ns,bus=c0,drive=f3,nsid=4 \
  -drive file="$wda",if=none,id=f4,format=raw -device nvme-ns,bus=c0,drive=f4,nsid=5 \
  -drive file="$wuw",if=none,id=f5,format=raw -device nvme-ns,bus=c0,drive=f5,nsid=6 \
  -drive file="$wjd",if=none,id=f6,format=raw -device nvme-ns,bus=c0,drive=f6,nsid=7 \
  -drive file="$xa",if=none,id=f7,format=raw -device nvme-ns,bus=c0,drive=f7,nsid=8 \
  -drive file="$ns",if=none,id=f8,format=raw -device nvme-ns,bus=c0,drive=f8,nsid=9 \
  -drive file="$ind",if=none,id=f9,format=raw -device nvme-ns,bus=c0,drive=f9,nsid=10 \
  -drive file="$rw",if=none,id=f10,format=raw -device nvme-ns,bus=c0,drive=f10,nsid=11
"$tool" check "$ind"

# The name-space image is whole, with exactly what the calls left.
"$tool" check "$ns"
dump=$("$tool" dump "$ns" --no-blocks)
want() { grep -qE "$1" <<<"$dump" || { echo "$dump"; echo "disk-boot: no line like '$1'" >&2; exit 1; }; }
want '^d 0755 .* \./d$'
want '^f 0644 0 0 1 5000 .* \./d/big$'
want '^f 0644 0 0 1 51200 .* \./punched$'
want '^l 0777 .* \./s1 -> short-target$'
want '^l 0777 .* \./s2 -> L{100}$'
if grep -qE '\./(gone|big2|d/e)$' <<<"$dump"; then echo "$dump"; echo "disk-boot: a removed name is still there" >&2; exit 1; fi

# The read-write mount, frozen, remounted and finally remounted read-only
# in an emergency, left its image clean.
"$tool" check "$rw"

# The orphans are on disk, recorded the two ways, with every checksum right.
out=$("$tool" check "$ofile" -v)
grep -q "1 inode(s) recorded in the orphan file" <<<"$out" ||
  { echo "$out"; echo "disk-boot: the orphan file does not hold the orphan" >&2; exit 1; }
out=$("$tool" check "$olist" -v)
grep -q "1 inode(s) on the orphan list" <<<"$out" ||
  { echo "$out"; echo "disk-boot: the orphan list does not hold the orphan" >&2; exit 1; }
# The MMP block was left clean by the stopped thread.
mmp_bit "$mmp" 1
out=$("$tool" check "$mmp" -v)
if grep -q "MMP" <<<"$out"; then echo "$out"; echo "disk-boot: the MMP block is not clean" >&2; exit 1; fi

# The written files hold the pattern over their old bytes, and the images
# check clean.
# The journalled-data image also holds a store of 'M' over bytes 100-199.
for spec in "$wda:9900:1048576:0" "$wuw:5000:262144:0" "$wjd:3000:65536:1"; do
  img=${spec%%:*} rest=${spec#*:}
  want=$(python3 - ${rest//:/ } <<'PY'
import hashlib, sys
pos, n, stored = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
data = bytearray(b"a" * 10000)
data[pos:] = bytes(65 + (p // 4096) % 26 for p in range(pos, pos + n))
if stored:
    data[100:200] = b"M" * 100
print(len(data), hashlib.sha256(bytes(data)).hexdigest())
PY
)
  "$tool" check "$img" || { echo "disk-boot: $img does not check clean" >&2; exit 1; }
  got=$("$tool" dump "$img" /f | awk '{print $6, $10}')
  [[ "$got" == "$want" ]] || { echo "disk-boot: $img holds $got, not $want" >&2; exit 1; }
done

# The attributes, their shared block and the access list check clean.
"$tool" check "$xa" || { echo "disk-boot: $xa does not check clean" >&2; exit 1; }

# The refused inode is the one error on record, and nothing else changed.
if out=$("$tool" check "$fs"); then
  echo "disk-boot: the refused inode left no error record" >&2; exit 1
fi
echo "$out"
[[ "$out" == "FAULT sb-errors: the superblock records errors (1)"$'\n'"1 fault(s)" ]] ||
  { echo "disk-boot: the tool found other faults" >&2; exit 1; }
