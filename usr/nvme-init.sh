#!/bin/sh
# /init of the NVMe boot tests. The host gave controller nvme0 (serial
# k0) two namespaces: 1 of 512-byte blocks holding a GPT with one
# partition, 2 of 4 KiB blocks. nvmeio writes a seeded pattern to the
# partition and to namespace 2, buffered and direct, and reads it back; the host then checks
# the same bytes in the image files. The kernel command line's
# nvmetest.seed= gives the seed; nvmetest.write=0 leaves out the writes;
# nvmetest.bench=1 runs the benchmark instead. Prints "nvme: summary: N
# passed, M failed".
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { echo "nvme: FAIL $*"; fail=$((fail + 1)); }
check() {
	if [ "$2" = "$3" ]; then ok; else bad "$1: want '$2', got '$3'"; fi
}
seed=1
write=1
bench=0
for a in $(cat /proc/cmdline); do
	case $a in
	nvmetest.seed=*) seed=${a#nvmetest.seed=} ;;
	nvmetest.write=*) write=${a#nvmetest.write=} ;;
	nvmetest.bench=*) bench=${a#nvmetest.bench=} ;;
	esac
done
# The benchmark boot (drivers/nvme/tests/nvme-bench.sh): one namespace.
if [ "$bench" = 1 ]; then
	nvmebench /dev/nvme0n1
	stty -echo
	exit 0
fi

c=/sys/class/nvme/nvme0
check model "QEMU NVMe Ctrl" "$(cat $c/model)"
check serial k0 "$(cat $c/serial)"
check state live "$(cat $c/state)"
[ -n "$(cat $c/firmware_rev)" ] && ok || bad "firmware_rev empty"
for d in nvme0n1 nvme0n1p1 nvme0n2; do
	[ -b /dev/$d ] && ok || bad "no /dev/$d"
done
check "nvme0n1 block size" 512 "$(cat /sys/block/nvme0n1/queue/logical_block_size)"
check "nvme0n2 block size" 4096 "$(cat /sys/block/nvme0n2/queue/logical_block_size)"
check "nvme0n1p1 start" 2048 "$(cat /sys/block/nvme0n1/nvme0n1p1/start)"
cat /proc/partitions
grep nvme0q /proc/interrupts | awk '{ print "nvme: irq", $NF }'

# The whole of both namespaces read back through the page cache.
for d in nvme0n1 nvme0n2; do
	if dd if=/dev/$d of=/dev/null bs=1M 2>/dev/null; then ok; else bad "reading /dev/$d"; fi
done
if [ "$write" = 1 ]; then
	# Buffered and direct pieces mixed, direct ones in logical blocks,
	# both namespaces at once while the controller is reset again and
	# again: whatever was acknowledged must be there afterwards.
	nvmeio write /dev/nvme0n1p1 $seed 300 65536 512 >/tmp/io1 2>&1 &
	p1=$!
	nvmeio write /dev/nvme0n2 $((seed + 1)) 300 65536 4096 >/tmp/io2 2>&1 &
	p2=$!
	resets=0
	while [ $resets -lt 3 ] || kill -0 $p1 2>/dev/null || kill -0 $p2 2>/dev/null; do
		if echo 1 >$c/reset_controller; then resets=$((resets + 1)); else bad "reset_controller"; break; fi
		[ $resets -lt 50 ] || break
	done
	if wait $p1; then ok; else bad "nvmeio nvme0n1p1"; fi
	if wait $p2; then ok; else bad "nvmeio nvme0n2"; fi
	cat /tmp/io1 /tmp/io2
	echo "nvme: $resets resets"
	check "state after resets" live "$(cat $c/state)"
fi
echo "nvme: summary: $pass passed, $fail failed"
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
