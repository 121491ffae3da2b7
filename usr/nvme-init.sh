#!/bin/sh
# /init of the NVMe boot tests. The host gave controller nvme0 (serial
# k0) two namespaces: 1 of 512-byte blocks holding a GPT with one
# partition for the pattern and one for swap, 2 of 4 KiB blocks. nvmeio writes a seeded pattern to the
# partition and to namespace 2, buffered and direct, and reads it back; the host then checks
# the same bytes in the image files. The kernel command line's
# nvmetest.seed= gives the seed; nvmetest.write=0 leaves out the writes.
# nvmetest.ctrls=2 says a second controller shares the namespaces in one
# subsystem (multipath); nvmetest.cmb=1 that nvme0 has a controller
# memory buffer; nvmetest.single=1 that a third controller, nvme2, has a
# namespace of its own; nvmetest.bench=1 runs the benchmark instead, and
# nvmetest.bench=blkcg the io controller's.
# Prints "nvme: summary: N passed, M failed".
tag=nvme
. /lib/test.sh
seed=1
write=1
ctrls=1
cmb=0
single=0
bench=0
for a in $(cat /proc/cmdline); do
	case $a in
	nvmetest.seed=*) seed=${a#nvmetest.seed=} ;;
	nvmetest.write=*) write=${a#nvmetest.write=} ;;
	nvmetest.ctrls=*) ctrls=${a#nvmetest.ctrls=} ;;
	nvmetest.cmb=*) cmb=${a#nvmetest.cmb=} ;;
	nvmetest.single=*) single=${a#nvmetest.single=} ;;
	nvmetest.bench=*) bench=${a#nvmetest.bench=} ;;
	esac
done
# The benchmark boot (drivers/nvme/tests/nvme-bench.sh): one namespace.
if [ "$bench" = 1 ]; then
	nvmebench /dev/nvme0n1
	stty -echo
	exit 0
fi
# The io controller's cost (block/tests/blkcg-bench.sh): the same reads
# from the root group and from a group without limits, the controller on.
if [ "$bench" = blkcg ]; then
	mkdir -p /sys/fs/cgroup
	mount -t cgroup2 none /sys/fs/cgroup && echo +io >/sys/fs/cgroup/cgroup.subtree_control &&
		mkdir /sys/fs/cgroup/bench || echo "nvmebench: FAIL cgroup set-up"
	# The first pass warms the caches up; then three of each, in turns.
	nvmebench -c rand_read_4k rand_read_4k_warm_up /dev/nvme0n1 nvme0n1
	for i in 1 2 3; do
		nvmebench -c rand_read_4k rand_read_4k_root /dev/nvme0n1 nvme0n1
		echo $$ >/sys/fs/cgroup/bench/cgroup.procs || echo "nvmebench: FAIL joining the group"
		nvmebench -c rand_read_4k rand_read_4k_group /dev/nvme0n1 nvme0n1
		echo $$ >/sys/fs/cgroup/cgroup.procs
	done
	echo "nvmebench: summary: 7 cases"
	stty -echo
	exit 0
fi

c=/sys/class/nvme/nvme0
# Identify strings keep the controller's space padding.
check model "QEMU NVMe Ctrl" "$(sed 's/ *$//' $c/model)"
check serial k0 "$(sed 's/ *$//' $c/serial)"
check state live "$(cat $c/state)"
[ -n "$(cat $c/firmware_rev)" ] && ok || bad "firmware_rev empty"
for d in nvme0n1 nvme0n1p1 nvme0n1p2 nvme0n2; do
	[ -b /dev/$d ] && ok || bad "no /dev/$d"
done
check "nvme0n1 block size" 512 "$(cat /sys/block/nvme0n1/queue/logical_block_size)"
check "nvme0n2 block size" 4096 "$(cat /sys/block/nvme0n2/queue/logical_block_size)"
check "nvme0n1p1 start" 2048 "$(cat /sys/block/nvme0n1/nvme0n1p1/start)"
# QEMU's identifiers are not trusted: the name is made from the vendor,
# serial, model and namespace id.
check "nvme0n1 wwid" "nvme.1b36-6b30-51454d55204e564d65204374726c-00000001" "$(cat /sys/block/nvme0n1/wwid)"
check "nvme0n2 nsid" 2 "$(cat /sys/block/nvme0n2/nsid)"
[ ! -e /sys/block/nvme0n1/uuid ] && ok || bad "uuid without identifiers"
check transport pcie "$(cat $c/transport)"
check cntrltype io "$(cat $c/cntrltype)"
check subsystype nvm "$(cat /sys/class/nvme-subsystem/nvme-subsys0/subsystype)"
[ -e $c/rescan_controller ] && ok || bad "no rescan_controller"
for d in nvme0 ng0n1 ng0n2; do
	[ -c /dev/$d ] && ok || bad "no character device /dev/$d"
done
if nvmectl enotty /dev/nvme0 /dev/nvme0n1 /dev/ng0n1; then ok; else bad "nvme ioctls"; fi
nqn=$(cat $c/subsysnqn)
[ -n "$nqn" ] && ok || bad "subsysnqn empty"
s=/sys/class/nvme-subsystem/nvme-subsys0
[ -e $s/nvme0 ] && ok || bad "nvme0 not in nvme-subsys0"
check "subsystem nqn" "$nqn" "$(cat $s/subsysnqn)"
# QEMU's controller asks for no host memory.
[ ! -e $c/hmb ] && ok || bad "hmb without a request"
if [ "$cmb" = 1 ]; then
	[ "$(cat $c/cmbsz 2>/dev/null || echo 0)" -gt 0 ] && ok || bad "no cmbsz"
	case "$(cat $c/cmb)" in "cmbloc : x"*) ok ;; *) bad "cmb: $(cat $c/cmb)" ;; esac
else
	[ ! -e $c/cmb ] && ok || bad "cmb without a buffer"
fi
if [ "$ctrls" = 2 ]; then
	# One head disk per shared namespace; the paths are hidden.
	check "nvme1 subsysnqn" "$nqn" "$(cat /sys/class/nvme/nvme1/subsysnqn)"
	[ -e $s/nvme1 ] && ok || bad "nvme1 not in nvme-subsys0"
	for p in nvme0c0n1 nvme0c1n1 nvme0c0n2 nvme0c1n2; do
		check "$p hidden" 1 "$(cat /sys/block/$p/hidden 2>&1)"
		[ ! -e /dev/$p ] && ok || bad "/dev/$p visible"
	done
	[ ! -e /dev/nvme1n1 ] && ok || bad "/dev/nvme1n1 beside the head disk"
	check iopolicy numa "$(cat $s/iopolicy)"
	echo roundrobin > $s/iopolicy 2>/dev/null && bad "iopolicy took roundrobin" || ok
	echo round-robin > $s/iopolicy && ok || bad "iopolicy refused round-robin"
	check iopolicy round-robin "$(cat $s/iopolicy)"
	# Round robin sends reads of the head down both paths.
	before=$(awk '{ print $1 }' /sys/block/nvme0c1n2/stat)
	dd if=/dev/nvme0n2 of=/dev/null bs=1M count=4 2>/dev/null
	after=$(awk '{ print $1 }' /sys/block/nvme0c1n2/stat)
	[ "$after" -gt "$before" ] && ok || bad "no reads on nvme0c1n2 ($before, $after)"
	cat /sys/block/nvme0c0n2/stat /sys/block/nvme0c1n2/stat
	# The head disk accounts what its paths carried.
	[ "$(awk '{ print $1 }' /sys/block/nvme0n2/stat)" -gt 0 ] && ok || bad "no reads counted on nvme0n2"
	echo queue-depth > $s/iopolicy && ok || bad "iopolicy refused queue-depth"
	check iopolicy queue-depth "$(cat $s/iopolicy)"
	if dd if=/dev/nvme0n2 of=/dev/null bs=1M skip=4 count=4 2>/dev/null; then ok; else bad "queue-depth reads"; fi
fi
if [ "$single" = 1 ]; then
	# A controller alone in its subsystem: its namespace's own disk is
	# visible, named after the controller, with no head in front.
	[ -b /dev/nvme2n1 ] && ok || bad "no /dev/nvme2n1"
	[ -c /dev/ng2n1 ] && ok || bad "no /dev/ng2n1"
	[ ! -e /sys/block/nvme2c2n1 ] && ok || bad "nvme2c2n1 for a private namespace"
	[ "$(cat /sys/class/nvme/nvme2/subsysnqn)" != "$nqn" ] && ok || bad "nvme2 in nvme0's subsystem"
	[ -e /sys/class/nvme-subsystem/nvme-subsys2/nvme2 ] && ok || bad "nvme2 not in nvme-subsys2"
	check "nvme2n1 nsid" 1 "$(cat /sys/block/nvme2n1/nsid)"
	if dd if=/dev/nvme2n1 of=/dev/null bs=1M 2>/dev/null; then ok; else bad "reading /dev/nvme2n1"; fi
fi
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

# A swap area on partition 2 (8 MiB: 2047 pages after the header),
# switched on twice so the second swapon reuses the first one's slot.
kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
if mkswap /dev/nvme0n1p2 >/dev/null; then ok; else bad "mkswap"; fi
check "/proc/swaps without swap" "Filename				Type		Size		Used		Priority" "$(cat /proc/swaps)"
# No signature: refused, and nothing listed.
swapon /dev/nvme0n2 2>/dev/null && bad "swapon without a signature" || ok
check "/proc/swaps after a refused swapon" 1 "$(wc -l </proc/swaps)"
# Both times the automatic priority is the first one, -2.
for round in 1 2; do
	if swapon /dev/nvme0n1p2; then ok; else bad "swapon ($round)"; fi
	check "/proc/swaps line" "/dev/nvme0n1p2                          partition	8188		0		-2" "$(sed -n 2p /proc/swaps)"
	check SwapTotal 8188 "$(kb SwapTotal)"
	check SwapFree 8188 "$(kb SwapFree)"
	dmesg | grep -q "Adding 8188k swap on /dev/nvme0n1p2.  Priority:-2 extents:1 across:8188k SS$" && ok ||
		bad "no start message"
	swapon /dev/nvme0n1p2 2>/dev/null && bad "swapon of an active area" || ok
	if swapoff /dev/nvme0n1p2; then ok; else bad "swapoff"; fi
	check "/proc/swaps after swapoff" 1 "$(wc -l </proc/swaps)"
	check "SwapTotal after swapoff" 0 "$(kb SwapTotal)"
done
swapoff /dev/nvme0n1p2 2>/dev/null && bad "swapoff of an inactive area" || ok
summary
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
