#!/bin/sh
# /init of the zid4 benchmark (fs/zid4/tests/read-bench.sh): nvme0n1
# holds a zid4 image whose /big is 256 MiB, nvme0n2 is a raw 256 MiB
# namespace. Reads the raw device through its page cache, then /big cold
# and cached from a read-only mount, and prints each read's guest time
# (under -icount every nanosecond is one instruction) and the read
# requests the disk counted for it. Then the comparisons with the raw
# namespace in nvmebench's lines: O_DIRECT 4 KiB random reads of /big
# and of nvme0n2 (the same offsets), and 256 MiB written and fsynced to
# nvme0n2 and to a new file of a read-write mount, then one 4 KiB block
# of that file overwritten and fsynced, with the journal's transactions
# each committed; the same overwrite on nvme0n3, a small image with fast
# commits, with the fast commits it made.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /mnt
now() { cut -d' ' -f1 /proc/uptime; }
reads() { awk '$3 == "nvme0n1" { print $4 }' /proc/diskstats; }
run() {
	label=$1
	shift
	r0=$(reads)
	t0=$(now)
	"$@" 2>/dev/null
	t1=$(now)
	r1=$(reads)
	echo "zid4bench: $label: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%d", (b - a) * 1000 + 0.5 }') ms, $((r1 - r0)) read requests"
}
bench() { nvmebench -c "$@" || echo "zid4bench: FAIL nvmebench $*"; }
commits() { awk 'NR == 1 { print $1 }' /proc/fs/zov2/nvme0n1-8/info; }
run raw dd if=/dev/nvme0n1 of=/dev/null bs=1M count=256
echo 1 >/proc/sys/vm/drop_caches
if mount -t zid4 -o ro /dev/nvme0n1 /mnt; then
	size=$(stat -c %s /mnt/big)
	[ "$size" = 268435456 ] || echo "zid4bench: FAIL size $size"
	run cold dd if=/mnt/big of=/dev/null bs=1M
	run cached dd if=/mnt/big of=/dev/null bs=1M
	bench rand_read_4k raw_rand_read_4k /dev/nvme0n2 nvme0n2
	bench rand_read_4k zid4_rand_read_4k /mnt/big nvme0n1
	umount /mnt
else
	echo "zid4bench: FAIL mount"
fi
bench seq_write_256m_fsync raw_seq_write_256m_fsync /dev/nvme0n2 nvme0n2
if mount -t zid4 /dev/nvme0n1 /mnt; then
	c0=$(commits)
	bench seq_write_256m_fsync zid4_seq_write_256m_fsync /mnt/new nvme0n1
	c1=$(commits)
	echo "zid4bench: journal: $((c1 - c0)) transactions committed by the write"
	cmp -s -n 1048576 /mnt/new /dev/nvme0n2 || echo "zid4bench: FAIL the file holds other bytes than the device"
	c0=$(commits)
	bench overwrite_4k_fsync zid4_overwrite_4k_fsync /mnt/new nvme0n1
	c1=$(commits)
	echo "zid4bench: journal: $((c1 - c0)) transactions committed by the two overwrites"
	umount /mnt
else
	echo "zid4bench: FAIL mount read-write"
fi
# nvme0n3 has fast commits: the overwrite's fsync is one of them.
fc() { awk '/ commits$/ { print $1 }' /proc/fs/zid4/nvme0n3/fc_info; }
if mount -t zid4 /dev/nvme0n3 /mnt; then
	dd if=/dev/zero of=/mnt/fc bs=64k count=16 2>/dev/null
	sync
	f0=$(fc)
	bench overwrite_4k_fsync zid4_fc_overwrite_4k_fsync /mnt/fc nvme0n3
	f1=$(fc)
	echo "zid4bench: fast commits: $((f1 - f0)) by the two overwrites"
	umount /mnt
	echo "zid4bench: done"
else
	echo "zid4bench: FAIL mount fast_commit"
fi
# The kernel stops as soon as init exits: let the console drain first.
stty -echo
