#!/bin/sh
# /init of the disks' boot test: the kernel made three memory disks of
# 4 MiB (testblk.disks=512,1024,4096), testblk0 to testblk2, of 512-byte,
# 1 KiB and 4 KiB logical blocks. Each is checked in /sys/block and
# /proc/partitions, given a partition table written with dd, reread, and
# written and read back through /dev (whole disk and partition) with the
# cache flushed in between; blkcheck then tries the control commands and
# exclusive opens, queuecheck the queue's sysfs directory, and dd and
# diocheck direct I/O. Prints
# "disks: summary: N passed, M failed".
tag=disks
. /lib/test.sh
mount -t tmpfs tmpfs /tmp
byte() { printf "\\$(printf %03o $(($1 & 255)))"; }
le32() { byte $1; byte $(($1 >> 8)); byte $(($1 >> 16)); byte $(($1 >> 24)); }
# A table entry: type, start and size in logical blocks.
entry() { printf '\0\0\0\0'; byte $1; printf '\0\0\0'; le32 $2; le32 $3; }

cat /proc/partitions
i=0
for lbs in 512 1024 4096; do
	d=testblk$i
	i=$((i + 1))
	check "$d size" 8192 "$(cat /sys/block/$d/size)"
	check "$d ro" 0 "$(cat /sys/block/$d/ro)"
	check "$d removable" 0 "$(cat /sys/block/$d/removable)"
	check "$d logical_block_size" $lbs "$(cat /sys/block/$d/queue/logical_block_size)"
	check "$d in /proc/partitions" "4096 $d" "$(awk -v d=$d '$4 == d { print $3, $4 }' /proc/partitions)"
	check "$d dev" "259:$((i - 1))" "$(cat /sys/block/$d/dev)"
	check "$d scheduler" "[none] " "$(cat /sys/block/$d/queue/scheduler)"
	if echo none >/sys/block/$d/queue/scheduler; then ok; else bad "$d: choosing none failed"; fi
	if echo mq-deadline >/sys/block/$d/queue/scheduler 2>/dev/null; then bad "$d: an unknown scheduler was taken"; else ok; fi

	# p1 at 1 MiB and p2 at 2 MiB, 1 MiB each.
	mib=$((1048576 / lbs))
	{ entry 131 $mib $mib; entry 131 $((2 * mib)) $mib; } >/tmp/table
	printf '\125\252' >/tmp/signature
	dd if=/tmp/table of=/dev/$d bs=1 seek=446 conv=notrunc,fsync 2>/dev/null
	dd if=/tmp/signature of=/dev/$d bs=1 seek=510 conv=notrunc,fsync 2>/dev/null
	blockdev --rereadpt /dev/$d || bad "$d: rereading the table failed"
	check "$d partitions" "${d}p1 ${d}p2" "$(cd /sys/block/$d && echo ${d}p*)"
	check "${d}p2 start" 4096 "$(cat /sys/block/$d/${d}p2/start)"
	check "${d}p1 size" 2048 "$(cat /sys/block/$d/${d}p1/size)"
	check "${d}p2 partition" 2 "$(cat /sys/block/$d/${d}p2/partition)"
	check "${d}p1 in /proc/partitions" 1024 "$(awk -v d=${d}p1 '$4 == d { print $3 }' /proc/partitions)"
	if [ -b /dev/${d}p1 ]; then ok; else bad "/dev/${d}p1 is not a block device"; fi
	check "$d getss" $lbs "$(blockdev --getss /dev/$d)"
	check "$d getsize64" 4194304 "$(blockdev --getsize64 /dev/$d)"

	# Round trips: the whole disk at 3 MiB, the partition from its start,
	# which the whole disk sees at 1 MiB.
	dd if=/dev/urandom of=/tmp/data bs=1024 count=512 2>/dev/null
	sum=$(md5sum </tmp/data)
	dd if=/tmp/data of=/dev/$d bs=4096 seek=768 conv=fsync 2>/dev/null
	blockdev --flushbufs /dev/$d
	check "$d round trip" "$sum" "$(dd if=/dev/$d bs=4096 skip=768 count=128 2>/dev/null | md5sum)"
	dd if=/tmp/data of=/dev/${d}p1 bs=$lbs conv=fsync 2>/dev/null
	blockdev --flushbufs /dev/${d}p1
	check "${d}p1 round trip" "$sum" "$(head -c 524288 /dev/${d}p1 | md5sum)"
	blockdev --flushbufs /dev/$d
	check "$d reads ${d}p1" "$sum" "$(dd if=/dev/$d bs=4096 skip=256 count=128 2>/dev/null | md5sum)"

	# Written through the cache and closed with write-back still in
	# flight: the last close syncs and drops the cache, then the data
	# must come back from the disk.
	dd if=/dev/urandom of=/tmp/data bs=65536 count=4 2>/dev/null
	sum=$(md5sum </tmp/data)
	dd if=/tmp/data of=/dev/$d bs=65536 seek=40 conv=notrunc 2>/dev/null
	sync
	echo 3 >/proc/sys/vm/drop_caches
	check "$d closed in flight" "$sum" "$(dd if=/dev/$d bs=65536 skip=40 count=4 2>/dev/null | md5sum)"

	if blkcheck /dev/$d /dev/${d}p1 8192 $lbs; then ok; else bad "blkcheck $d"; fi
	if queuecheck $d $lbs; then ok; else bad "queuecheck $d"; fi

	# Direct I/O: dd both ways at 3 MiB, read back through the cache too.
	dd if=/dev/urandom of=/tmp/data bs=4096 count=64 2>/dev/null
	sum=$(md5sum </tmp/data)
	dd if=/tmp/data of=/dev/$d bs=65536 seek=48 oflag=direct 2>/dev/null || bad "$d: direct dd write failed"
	check "$d direct round trip" "$sum" "$(dd if=/dev/$d bs=65536 skip=48 count=4 iflag=direct 2>/dev/null | md5sum)"
	check "$d direct write, cached read" "$sum" "$(dd if=/dev/$d bs=65536 skip=48 count=4 2>/dev/null | md5sum)"
	# (dd retries a refused direct read without O_DIRECT: diocheck checks
	# the refusals.)
	if diocheck /dev/$d $lbs; then ok; else bad "diocheck $d"; fi
done
summary
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
