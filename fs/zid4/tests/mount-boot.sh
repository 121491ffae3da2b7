#!/usr/bin/env bash
# mount-boot.sh QEMU-TEST IMAGE INITRD ZID4-IMAGE BUILD-DIR
#
# zid4 mounted read-only and read-write on NVMe (usr/zid4-init.sh drives
# the guest).
# The host makes a seeded reference tree (files of 0 bytes to a few MiB,
# holes at the start, middle and end, hard links, short and long
# symlinks, device nodes when the host may make them, FIFOs, modes and
# owners, and big/ with 10,000 entries) and fills images of 1 KiB and
# 4 KiB blocks from it with zid4-image; the guest's manifest of each
# mounted image must hash as zid4-image dump's, its statfs figures must
# be the superblock's. A third image holds a committed transaction in its
# journal, which the read-only mount replays; damaged copies (superblock,
# descriptors, root inode, extent tree, directory block) must be refused
# with their errors. An image with unzeroed inode tables is mounted
# read-write until zid4lazyinit has zeroed them all. ZID4_LARGE=1 adds a
# 100 MiB file (make zid4-large).
# Exits non-zero on any failure.
set -eu
qemu_test=$1 image=$2 initrd=$3 tool=$4 dir=$5
name=${ZID4_NAME:-boot.zid4.mount}
work=$dir/$name.d
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work" "$dir/qemu-logs"
large=${ZID4_LARGE:-0}

python3 - "$work/tree" "$large" <<'PY'
import os, random, sys
root, large = sys.argv[1], sys.argv[2] == "1"
rnd = random.Random(68)
t = root + "/t"
os.makedirs(t + "/sub/deeper")
def data(n):
    return rnd.getrandbits(8 * n).to_bytes(n, "little") if n else b""
sizes = [0, 1, 100, 1023, 1024, 1025, 4095, 4096, 4097, 65536, 200003, 1 << 20, (3 << 20) + 17]
for i, n in enumerate(sizes):
    with open("%s/f%02d" % (t, i), "wb") as f:
        f.write(data(n))
if large:
    with open(t + "/large", "wb") as f:
        for _ in range(100):
            f.write(data(1 << 20))
# Holes: leading, in the middle, trailing, and a file of one hole.
with open(t + "/holes", "wb") as f:
    for off in (0, 70000, 1 << 20, (2 << 20) + 5):
        f.seek(off)
        f.write(data(3000))
with open(t + "/leading", "wb") as f:
    f.seek(5 << 20)
    f.write(data(10))
with open(t + "/trailing", "wb") as f:
    f.write(data(5000))
    f.truncate(9 << 20)
with open(t + "/allhole", "wb") as f:
    f.truncate(1 << 20)
# Many runs: every other 4K block written.
with open(t + "/sub/striped", "wb") as f:
    for b in range(0, 300, 2):
        f.seek(b * 4096)
        f.write(data(4096))
os.link(t + "/f05", t + "/sub/link-to-f05")
os.link(t + "/f05", t + "/sub/deeper/another-link")
os.symlink("f01", t + "/short-link")
os.symlink("/" + "x" * 58, t + "/fits-inline")
os.symlink("/" + "long/" * 40 + "target", t + "/long-link")
os.symlink("../" * 100 + "y" * 700, t + "/sub/very-long-link")
os.mkfifo(t + "/fifo")
try:
    os.mknod(t + "/char", 0o20640, os.makedev(1, 3))
    os.mknod(t + "/block", 0o60600, os.makedev(259, 70000 & 0xfffff))
except PermissionError:
    print("mount-boot: not allowed to make device nodes; the tree has none")
for p, mode, uid, gid in (("f02", 0o600, 1000, 1000), ("f03", 0o4755, 0, 0), ("sub", 0o1777, 70000, 5),
                          ("sub/deeper", 0o700, 3, 4), ("fifo", 0o620, 7, 8)):
    try:
        os.chown(t + "/" + p, uid, gid, follow_symlinks=False)
    except PermissionError:
        pass  # owners stay the caller's: the manifests still compare
    os.chmod(t + "/" + p, mode)
for i, p in enumerate(sorted(os.listdir(t))):
    os.utime(t + "/" + p, (1700000000 + i, 1600000000 + 37 * i), follow_symlinks=False)
b = root + "/big"
os.makedirs(b)
for i in range(10000):
    open("%s/e%05d-%s" % (b, i, "n" * (i % 40)), "w").close()
PY

# The guest's commands for big/, run here on the source tree.
big_names() { (cd "$1" && find . | LC_ALL=C sort | sha256sum | cut -d' ' -f1); }
want_big=$(big_names "$work/tree/big")
want_bigstat=$(cd "$work/tree/big" && LC_ALL=C stat -c '%n %s %b %h %a %u %g %Y' * | sha256sum | cut -d' ' -f1)

# statfs figures from the superblock: free blocks, free less the root and
# file-system reserves, inodes, free inodes (the block count depends on
# the overhead the kernel counts, so it is left out).
figures() {
	python3 - "$1" <<'PY'
import struct, sys
sb = open(sys.argv[1], "rb").read(2048)[1024:]
u32 = lambda o: struct.unpack_from("<I", sb, o)[0]
inodes, blocks, r_blocks, free_blocks, free_inodes = u32(0), u32(4), u32(8), u32(12), u32(16)
clusters = blocks
resv = min(4096, clusters // 50)
avail = max(0, free_blocks - (r_blocks + resv))
print("-,%d,%d,%d,%d" % (free_blocks, avail, inodes, free_inodes))
PY
}

append="console=ttyS0 earlyprintk=serial no_timer_check zid4test.big=$want_big zid4test.bigstat=$want_bigstat"
drives=()
n=0
add() {
	n=$((n + 1))
	drives+=(-drive file="$1",if=none,id=z$n,format=raw -device nvme-ns,bus=c0,drive=z$n,nsid=$n)
	append="$append zid4test.$n=$2"
}
fs_size=${ZID4_FS_SIZE:-40M}
lazy_size=64M
# Every image made from the tree holds its 100 MiB file too.
[ "$large" = 1 ] && fs_size=192M lazy_size=192M
for bs in 1024 4096; do
	img=$work/tree-$bs.img
	"$tool" make "$img" "$fs_size" -b $bs -E inode_ratio=2048 -d "$work/tree" >/dev/null
	want=$("$tool" dump "$img" /t | sha256sum | cut -d' ' -f1)
	add "$img" "tree:$want"
	append="$append zid4test.$n.df=$(figures "$img")"
done

# Recovery: a committed transaction rewrites the one block of f07 (4096
# bytes at 4 KiB blocks); the mount must replay it before reading.
rimg=$work/recover.img
"$tool" make "$rimg" "$fs_size" -b 4096 -d "$work/tree/t" >/dev/null
block=$(python3 - "$rimg" "$work/tree/t/f07" <<'PY'
import sys
img, want = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
at = img.find(want)
assert at >= 0 and at % 4096 == 0, at
print(at // 4096)
PY
)
python3 -c "import random,sys; r=random.Random(7); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(4096)))" >"$work/newblock"
"$tool" journal "$rimg" begin >/dev/null
"$tool" journal "$rimg" write "$block" "$work/newblock" >/dev/null
"$tool" journal "$rimg" commit >/dev/null
newsum=$(sha256sum <"$work/newblock" | cut -d' ' -f1)
oldsum=$(sha256sum <"$work/tree/t/f07" | cut -d' ' -f1)
want=$("$tool" dump "$rimg" | sed "s/ $oldsum / $newsum /" | sha256sum | cut -d' ' -f1)
add "$rimg" "recover:$want"
append="$append zid4test.$n.df=-,$(figures "$rimg" | cut -d, -f2-)"

# Damaged copies of small images, each refused with its error: the
# superblock, group 0's descriptor and the root inode under their
# checksums; the root's extent header without checksums (only the tree
# check sees it); the root directory's block (the mount succeeds, a
# name in it cannot be looked up).
"$tool" make "$work/small.img" 8M -b 1024 -d "$work/tree/t/sub" >/dev/null
"$tool" make "$work/small-nocsum.img" 8M -b 1024 -O ^metadata_csum -d "$work/tree/t/sub" >/dev/null
damage() {
	cp "$work/$2.img" "$work/bad-$1.img"
	python3 - "$work/bad-$1.img" "$1" <<'PY'
import struct, sys
path, what = sys.argv[1], sys.argv[2]
img = bytearray(open(path, "rb").read())
bs, sb, desc = 1024, 1024, 2048
u32 = lambda o: struct.unpack_from("<I", img, o)[0]
itable = u32(desc + 8)
isize = struct.unpack_from("<H", img, sb + 88)[0]
root = itable * bs + isize          # inode 2, the second slot
if what == "sb":
    img[sb + 0x20] ^= 0x10          # blocks per group
elif what == "desc":
    img[desc + 3] ^= 0x40           # group 0's block bitmap, out of the group
elif what in ("inode", "extent"):
    img[root + 40] ^= 0x55          # the extent header's magic
elif what == "dir":
    start = u32(root + 40 + 12 + 8)
    img[start * bs + 4] ^= 0x01     # "."'s record length, under the block's checksum
open(path, "wb").write(img)
PY
	add "$work/bad-$1.img" "$3"
}
damage sb small "bad:Bad message"
damage desc small "bad:Structure needs cleaning"
damage inode small "bad:Bad message"
damage extent small-nocsum "bad:Structure needs cleaning"
damage dir small "badname:Bad message"

# Lazy initialisation: tables left unzeroed (with a journal, 1 KiB blocks,
# several groups) are zeroed in the background of a writable mount.
limg=$work/lazy.img
"$tool" make "$limg" "$lazy_size" -b 1024 -E lazy_itable_init=1 -d "$work/tree/t" >/dev/null
# lazy-tables.py IMG [paint]: paints the part of every inode table no
# inode can be in, or checks that every group is flagged zeroed and is.
cat >"$work/lazy-tables.py" <<'PY'
import struct, sys
img = bytearray(open(sys.argv[1], "rb").read())
paint = len(sys.argv) > 2
sb = img[1024:2048]
u32 = lambda b, o: struct.unpack_from("<I", b, o)[0]
blocks, bpg, ipg = u32(sb, 4), u32(sb, 32), u32(sb, 40)
bs = 1024 << u32(sb, 24)
isize = struct.unpack_from("<H", sb, 88)[0]
incompat = u32(sb, 96)
dsize = struct.unpack_from("<H", sb, 254)[0] if incompat & 0x80 else 32
first = u32(sb, 20)
groups = (blocks - first + bpg - 1) // bpg
desc = (first + 1) * bs
bad = []
for g in range(groups):
    d = img[desc + g * dsize:desc + (g + 1) * dsize]
    flags = struct.unpack_from("<H", d, 18)[0]
    unused = struct.unpack_from("<H", d, 28)[0]
    table = u32(d, 8) * bs
    used = (ipg - unused) * isize if not flags & 1 else 0
    lo, hi = table + (used + bs - 1) // bs * bs, table + ipg * isize
    if paint:
        img[lo:hi] = b"\xaa" * (hi - lo)
    elif not flags & 4 or img[lo:hi].count(0) != hi - lo:
        bad.append(g)
if paint:
    open(sys.argv[1], "wb").write(img)
elif bad:
    sys.exit("groups not zeroed: %s" % bad)
else:
    print("lazy: %d groups zeroed" % groups)
PY
python3 "$work/lazy-tables.py" "$limg" paint
add "$limg" "lazy:$(cat "$work/tree/t/f05" "$work/tree/t/f07" | sha256sum | cut -d' ' -f1)"

"$qemu_test" --timeout ${ZID4_TIMEOUT:-240} --log "$dir/qemu-logs/$name.log" --append "$append" --status 5 \
  --expect-order "ZID4-fs \(nvme0n1\): mounted filesystem [0-9a-f-]{36} ro with ordered data mode. Quota mode: none.$" \
  --expect-order "ZID4-fs \(nvme0n1\): unmounting filesystem [0-9a-f-]{36}.$" \
  --expect-order "ZID4-fs \(nvme0n1\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode. Quota mode: none.$" \
  --expect-order "ZID4-fs \(nvme0n2\): mounted filesystem" \
  --expect-order "ZID4-fs \(nvme0n3\): INFO: recovery required on readonly filesystem$" \
  --expect-order "ZID4-fs \(nvme0n3\): write access will be enabled during recovery$" \
  --expect-order "ZID4-fs \(nvme0n3\): recovery complete$" \
  --expect-order "ZID4-fs \(nvme0n3\): mounted filesystem [0-9a-f-]{36} ro with ordered data mode" \
  --expect-order "ZID4-fs \(nvme0n4\): VFS: Found zid4 filesystem with invalid superblock checksum.  Run fsck\?$" \
  --expect-order "ZID4-fs \(nvme0n5\): zid4_check_descriptors: Block bitmap for group 0 not in group \(block [0-9]+\)!$" \
  --expect-order "ZID4-fs \(nvme0n5\): group descriptors corrupted!$" \
  --expect-order "ZID4-fs error \(device nvme0n6\): __zid4_fill_super:5487: inode #2: comm mount: iget: checksum invalid$" \
  --expect-order "ZID4-fs error \(device nvme0n7\): zid4_ext_check_inode:[0-9]+: inode #2: comm mount: pblk 0 bad header/extent: invalid magic" \
  --expect-order "ZID4-fs error \(device nvme0n8\): .*: inode #2: comm stat: " \
  --expect-order "ZID4-fs \(nvme0n9\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode" \
  --expect-order "^zid4: summary: [1-9][0-9]* passed, 0 failed$" \
  --reject "zid4: FAIL|Oops|BUG:|WARNING|QID [0-9]+ timeout" \
  "$image" -- -smp 2 -m 1G -initrd "$initrd" -device nvme,id=c0,serial=z4 "${drives[@]}"

# The replay reached the disk and left the journal empty; the images
# mounted read-write were left clean by their unmounts.
"$tool" check "$rimg"
for bs in 1024 4096; do "$tool" check "$work/tree-$bs.img"; done
# Every inode table of the lazy image is now flagged zeroed, and was.
"$tool" check "$limg"
python3 "$work/lazy-tables.py" "$limg"
