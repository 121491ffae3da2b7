#!/usr/bin/env bash
# work-boot.sh QEMU-TEST IMAGE INITRD ZID4-IMAGE BUILD-DIR
#
# zid4 read-write under user workloads (usr/zid4-work-init.sh drives the
# guest, usr/tests/zid4_workload.c does the work): on an image of 1 KiB
# blocks with inline data and one of 4 KiB with multiple-mount protection
# (kmmpd runs while it is mounted), both case-folding (the 1 KiB one with a
# strict encoding): names in a +F directory found in any case, 20,000 small files, a
# sparse file, O_DIRECT, shared-mapping stores, fsync and fdatasync,
# attributes and an access list, fallocate's modes, attribute flags,
# extent maps and the label, fill to ENOSPC, delete and refill, dirty data carried through a
# remount read-only. After the boot each image must pass zid4-image check,
# dump of w/ must hash as the guest's manifest did, and the guest's
# statfs figures must be the superblock's. A third image has user, group
# and project quotas and attribute inodes: quotactl, owners over their
# limits, chown, a project and the charges of values in attribute inodes
# (usr/tests/zid4_quota.c) come before its workload, and its quota
# files must then match its inodes' usage (zid4-image check). A fourth
# image of 4 KiB blocks has fast commits: the workload's fsyncs must have
# made some. A fifth has no quota feature but user and group quota files
# in its root, named at mount and turned on by path: their records, kept
# through the journal, a remount and an unmount, must match its inodes.
# ZID4_FILES sets the small files of each of the 20 directories (1,000;
# CI's boot makes 400), ZID4_NAME the name of the log and work directory.
# Exits non-zero on any failure.
set -eu
qemu_test=$1 image=$2 initrd=$3 tool=$4 dir=$5
name=${ZID4_NAME:-boot.zid4.work}
files=${ZID4_FILES:+ zid4_files=$ZID4_FILES}
work=$dir/$name.d
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work" "$dir/qemu-logs"
"$tool" make "$work/1k.img" 96M -b 1024 -E inode_ratio=2048,encoding_flags=strict -O inline_data,casefold >/dev/null
"$tool" make "$work/4k.img" 160M -b 4096 -E inode_ratio=4096 -O mmp,casefold >/dev/null
"$tool" make "$work/q.img" 96M -b 1024 -E inode_ratio=2048 -O quota,project,ea_inode >/dev/null
"$tool" make "$work/fc.img" 128M -b 4096 -E inode_ratio=4096 -O fast_commit >/dev/null
"$tool" make "$work/jq.img" 32M -b 1024 -E usrjquota=aquota.user,grpjquota=aquota.group >/dev/null
log=$dir/qemu-logs/$name.log
"$qemu_test" --timeout ${ZID4_TIMEOUT:-600} --log "$log" --status 0 \
  --append "console=ttyS0 earlyprintk=serial no_timer_check$files" \
  --expect-order "ZID4-fs \(nvme0n1\): Using encoding defined by superblock: utf8-12\.1\.0 with flags 0x1" \
  --expect-order "ZID4-fs \(nvme0n1\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode" \
  --expect-order "workload: [0-9]+ checks, 0 failed" \
  --expect-order "ZID4-fs \(nvme0n1\): re-mounted [0-9a-f-]{36} ro.$" \
  --expect-order "ZID4-fs \(nvme0n1\): re-mounted [0-9a-f-]{36} r/w.$" \
  --expect-order "ZID4-fs \(nvme0n2\): Using encoding defined by superblock: utf8-12\.1\.0 with flags 0x0" \
  --expect-order "ZID4-fs \(nvme0n2\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode. Quota mode: writeback." \
  --expect-order "workload: [0-9]+ checks, 0 failed" \
  --expect-order "ZID4-fs: Journaled quota options ignored when QUOTA feature is enabled" \
  --expect-order "ZID4-fs \(nvme0n3\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode. Quota mode: journalled." \
  --expect-order "quota: project 42: [0-9]+ bytes, 2 inodes" \
  --expect-order "quota: [0-9]+ checks, 0 failed" \
  --expect-order "workload: [0-9]+ checks, 0 failed" \
  --expect-order "ZID4-fs \(nvme0n4\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode" \
  --expect-order "workload: [0-9]+ checks, 0 failed" \
  --expect-order "^work: nvme0n4 fast commits [1-9][0-9]*$" \
  --expect-order "ZID4-fs: journaled quota format not specified" \
  --expect-order "ZID4-fs \(nvme0n5\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode. Quota mode: journalled." \
  --expect-order "quota: jquota user 1000: [1-9][0-9]* bytes, 2 inodes" \
  --expect-order "quota: [0-9]+ checks, 0 failed" \
  --expect-order "ZID4-fs \(nvme0n5\): re-mounted [0-9a-f-]{36} r/w.$" \
  --expect-order "quota: [0-9]+ checks, 0 failed" \
  --expect-order "quota: jquota group 1001: [1-9][0-9]* bytes, 1 inodes" \
  --expect-order "quota: [0-9]+ checks, 0 failed" \
  --expect-order "^work: summary: [1-9][0-9]* passed, 0 failed$" \
  --reject "work: FAIL|workload: FAIL|quota: FAIL|Oops|BUG:|WARNING|ZID4-fs error|QID [0-9]+ timeout|cancelled because" \
  "$image" -- -smp 2 -m 512M -initrd "$initrd" -device nvme,id=c0,serial=zw \
  -drive file="$work/1k.img",if=none,id=w1,format=raw -device nvme-ns,bus=c0,drive=w1,nsid=1 \
  -drive file="$work/4k.img",if=none,id=w2,format=raw -device nvme-ns,bus=c0,drive=w2,nsid=2 \
  -drive file="$work/q.img",if=none,id=w3,format=raw -device nvme-ns,bus=c0,drive=w3,nsid=3 \
  -drive file="$work/fc.img",if=none,id=w4,format=raw -device nvme-ns,bus=c0,drive=w4,nsid=4 \
  -drive file="$work/jq.img",if=none,id=w5,format=raw -device nvme-ns,bus=c0,drive=w5,nsid=5

n=0
# The quota image's check also compares its quota files with its inodes.
for img in "$work/1k.img" "$work/4k.img" "$work/q.img" "$work/fc.img"; do
	n=$((n + 1))
	"$tool" check "$img"
	want=$(sed -n "s/.*work: nvme0n$n manifest \([0-9a-f]*\).*/\1/p" "$log" | tail -n 1)
	got=$("$tool" dump "$img" /w | sha256sum | cut -d' ' -f1)
	[ "$want" = "$got" ] || { echo "work-boot: nvme0n$n: dump of w/ hashes $got, the guest's manifest $want" >&2; exit 1; }
	# Free blocks and inodes as statfs saw them are the superblock's.
	df=$(sed -n "s/.*work: nvme0n$n df \([0-9,]*\).*/\1/p" "$log" | tail -n 1)
	python3 - "$img" "$df" <<'PY'
import struct, sys
sb = open(sys.argv[1], "rb").read(2048)[1024:]
u32 = lambda o: struct.unpack_from("<I", sb, o)[0]
free_blocks, free_inodes = u32(12), u32(16)
b, f, a, c, d = (int(x) for x in sys.argv[2].split(","))
if (f, d) != (free_blocks, free_inodes):
    sys.exit("work-boot: statfs free %d blocks, %d inodes; the superblock %d, %d" % (f, d, free_blocks, free_inodes))
PY
done
# The fifth image's named quota files against its inodes.
"$tool" check "$work/jq.img" --usrjquota aquota.user --grpjquota aquota.group
echo "work-boot: all five images clean, dumps, free counts and quota usage match"
