#!/bin/sh
# The fio run (make fio): /init of the fio initramfs. Reads the NVMe
# namespace with Debian's fio, random 4 KiB blocks, once through the
# submission ring (io_uring engine, depth 32) and once with pread (psync
# engine), each with O_DIRECT and buffered, and says whether each pair
# moved the same bytes, with each run's figures. Powers off at the end;
# the console is the verdict.
B=/usr/lib/korvu/busybox
export PATH=/usr/bin:/usr/sbin
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t devtmpfs devtmpfs /dev
$B mkdir -p /dev/shm
$B mount -t tmpfs tmpfs /dev/shm
dev=/dev/nvme0n1
# run NAME ENGINE DEPTH DIRECT: one job over 64 MiB; prints
# "fio: NAME: KIB KiB, error E, IOPS iops" from fio's terse line (fields
# 5, 6 and 8: error, KiB read, read IOPS).
run() {
	out=$(fio --name="$1" --filename=$dev --ioengine="$2" --iodepth="$3" --direct="$4" --rw=randread --bs=4k \
		--size=64M --randrepeat=1 --invalidate=1 --output-format=terse --terse-version=3 2>&1)
	line=$(echo "$out" | $B grep "^3;")
	if [ -z "$line" ]; then
		echo "fio: $1: no result"
		echo "$out"
		return 1
	fi
	echo "$line" | $B awk -F';' -v n="$1" '{ printf "fio: %s: %s KiB, error %s, %s iops\n", n, $6, $5, $8 }'
	echo "$line" | $B awk -F';' '{ print $6 }' >/tmp/"$1"
}
for mode in direct buffered; do
	d=1
	[ $mode = buffered ] && d=0
	run ring_$mode io_uring 32 $d
	run pread_$mode psync 1 $d
	if [ -s /tmp/ring_$mode ] && [ "$($B cat /tmp/ring_$mode)" = "$($B cat /tmp/pread_$mode)" ]; then
		echo "fio: $mode: same bytes"
	else
		echo "fio: $mode: bytes differ"
	fi
done
echo "fio: done"
$B poweroff -f
