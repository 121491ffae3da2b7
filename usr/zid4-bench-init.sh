#!/bin/sh
# /init of the zid4 read benchmark (fs/zid4/tests/read-bench.sh): nvme0n1
# holds a zid4 image whose /big is 256 MiB. Reads the raw device through
# its page cache, then /big cold and cached from a read-only mount, and
# prints each read's guest time (under -icount every nanosecond is one
# instruction) and the read requests the disk counted for it.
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
run raw dd if=/dev/nvme0n1 of=/dev/null bs=1M count=256
echo 1 >/proc/sys/vm/drop_caches
if mount -t zid4 -o ro /dev/nvme0n1 /mnt; then
	size=$(stat -c %s /mnt/big)
	[ "$size" = 268435456 ] || echo "zid4bench: FAIL size $size"
	run cold dd if=/mnt/big of=/dev/null bs=1M
	run cached dd if=/mnt/big of=/dev/null bs=1M
	umount /mnt
	echo "zid4bench: done"
else
	echo "zid4bench: FAIL mount"
fi
# The kernel stops as soon as init exits: let the console drain first.
stty -echo
