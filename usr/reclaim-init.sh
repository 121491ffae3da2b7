#!/bin/sh
# /init of the memory-pressure run: an unprivileged program that takes
# anonymous memory without end must be killed by the out-of-memory killer,
# while an idle process, init itself and a file written before all stay.
# Prints "reclaim: NAME ok" or "reclaim: NAME FAIL" per check and a summary.
export PATH=/bin
pass=0
fail=0

check() {
	name=$1
	shift
	if "$@"; then
		echo "reclaim: $name ok"
		pass=$((pass + 1))
	else
		echo "reclaim: $name FAIL"
		fail=$((fail + 1))
	fi
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

# The files the memory counters and knobs live in.
knobs() {
	grep -q '^pgscan_kswapd ' /proc/vmstat && grep -q '^workingset_refault_file ' /proc/vmstat &&
	grep -q '^compact_stall ' /proc/vmstat && grep -q '^Node 0, zone' /proc/buddyinfo &&
	grep -q 'pages free' /proc/zoneinfo && grep -q 'Free pages count per migrate type' /proc/pagetypeinfo &&
	[ "$(cat /proc/sys/vm/swappiness)" -ge 0 ] && [ "$(cat /proc/sys/vm/min_free_kbytes)" -gt 0 ] &&
	[ -r /proc/sys/vm/overcommit_memory ] && [ -w /proc/sys/vm/drop_caches ] &&
	[ -w /proc/sys/vm/compact_memory ] && [ -r /sys/kernel/mm/lru_gen/enabled ]
}
check knobs knobs
check compact_memory sh -c 'echo 1 >/proc/sys/vm/compact_memory'
check drop_caches sh -c 'echo 3 >/proc/sys/vm/drop_caches'

echo 'hog:x:1000:1000:hog:/tmp:/bin/sh' >>/etc/passwd
echo 'hog:x:1000:' >>/etc/group
seq 1 20000 >/tmp/kept
sync
sum=$(md5sum </tmp/kept)

sleep 100000 &
canary=$!
# tail keeps everything after the last newline, and /dev/zero has none
# (busybox runs its applets through /proc/self/exe: the name is "exe").
su -s /bin/sh hog -c 'exec tail /dev/zero' &
hog=$!
echo "reclaim: hog is $hog"
wait $hog
status=$?

check hog_killed [ "$status" -eq 137 ]
check report sh -c "dmesg | grep -q 'Out of memory: Killed process $hog ([a-z]*) total-vm:[0-9]*kB, anon-rss:[0-9]*kB, file-rss:[0-9]*kB, shmem-rss:[0-9]*kB, UID:1000 pgtables:[0-9]*kB oom_score_adj:0'"
check canary_alive kill -0 $canary
check file_kept sh -c "[ \"\$(md5sum </tmp/kept)\" = '$sum' ]"
check oom_counted sh -c "[ \$(awk '/^oom_kill / { print \$2 }' /proc/vmstat) -ge 1 ]"
kill $canary

echo "reclaim: summary: $pass passed, $fail failed"
