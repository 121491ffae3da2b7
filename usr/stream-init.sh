#!/bin/sh
# /init of the streaming-read test: the kernel made one memory disk,
# testblk0, larger than the memory left beside it, so that its page cache
# never fits. The disk is filled with numbered 1 MiB blocks, then read
# through /dev/testblk0 until twice the machine's memory went through the
# page cache; every pass must read what was written, and reclaim must have
# made the room (no allocation may fail: the boot test rejects the
# kernel's allocation-failure report). Prints "stream: summary: N passed,
# M failed".
tag=stream
. /lib/test.sh
reclaimed() { awk '$1 == "pgsteal_kswapd" || $1 == "pgsteal_direct" { s += $2 } END { print s + 0 }' /proc/vmstat; }

mem_kb=$(awk '$1 == "MemTotal:" { print $2 }' /proc/meminfo)
disk_mb=$(($(cat /sys/block/testblk0/size) / 2048))
seq 1 150000 | head -c 1048000 >/block
i=0
while [ $i -lt $disk_mb ]; do
	{ printf '%07d\n' $i; cat /block; } >/numbered
	dd if=/numbered of=/dev/testblk0 bs=1048576 seek=$i count=1 conv=sync,notrunc 2>/dev/null ||
		bad "write of block $i"
	i=$((i + 1))
done
sync
want=$(md5sum </dev/testblk0)
[ -n "$want" ] || bad "no sum of the disk"
echo 3 >/proc/sys/vm/drop_caches

passes=$(((2 * mem_kb + disk_mb * 1024 - 1) / (disk_mb * 1024)))
before=$(reclaimed)
i=0
while [ $i -lt $passes ]; do
	got=$(md5sum </dev/testblk0)
	if [ "$got" = "$want" ]; then ok; else bad "pass $i read '$got', want '$want'"; fi
	i=$((i + 1))
done
after=$(reclaimed)
echo "stream: $((passes * disk_mb)) MiB read from a $disk_mb MiB disk in $((mem_kb / 1024)) MiB of memory," \
	"$((after - before)) pages reclaimed"
if [ $((after - before)) -gt $((disk_mb * 256)) ]; then ok; else bad "only $((after - before)) pages reclaimed"; fi
summary
stty -echo
