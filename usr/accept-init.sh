#!/bin/sh
# The acceptance run: /init of the acceptance initramfs. Does what a user of
# a small system does, with busybox alone, and prints "accept: NAME ok" or
# "accept: NAME FAIL" for each check and a summary line at the end.
export PATH=/bin
pass=0
fail=0

check() {
	name=$1
	shift
	if "$@"; then
		echo "accept: $name ok"
		pass=$((pass + 1))
	else
		echo "accept: $name FAIL"
		fail=$((fail + 1))
	fi
}

# Seconds since boot in hundredths, from /proc/uptime.
hundredths() {
	read -r up _ </proc/uptime
	echo $(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}

mounts() {
	mount -t proc proc /proc &&
	mount -t sysfs sysfs /sys &&
	mount -t devtmpfs devtmpfs /dev &&
	mount -t tmpfs tmpfs /tmp &&
	[ -r /proc/self/stat ] && [ -d /sys/devices/system/cpu/cpu0 ] && [ -c /dev/null ] &&
	grep -q '^proc /proc proc ' /proc/mounts && grep -q ' /tmp tmpfs ' /proc/mounts
}
check mounts mounts

# Numbers with a 7 in them, from 1 to 2000, through five programs.
check pipeline sh -c '[ "$(seq 1 2000 | grep 7 | sort -r | uniq | wc -l)" -eq 542 ]'

fork_exec() {
	before=$(awk '/^processes/ { print $2 }' /proc/stat)
	i=0
	while [ $i -lt 500 ]; do
		/bin/sh -c 'exit 3'
		[ $? -eq 3 ] || return 1
		i=$((i + 1))
	done
	after=$(awk '/^processes/ { print $2 }' /proc/stat)
	[ $((after - before)) -ge 500 ]
}
check fork_exec_500 fork_exec

files() {
	cd /tmp || return 1
	mkdir -p tree/a/b/c &&
	echo one >tree/a/f && echo two >>tree/a/f && [ "$(cat tree/a/f | wc -l)" -eq 2 ] &&
	mv tree/a/f tree/a/b/g && [ ! -e tree/a/f ] && [ "$(tail -n 1 tree/a/b/g)" = two ] &&
	ln tree/a/b/g tree/hard && [ "$(stat -c %h tree/hard)" -eq 2 ] &&
	ln -s a/b/g tree/soft && [ "$(readlink tree/soft)" = a/b/g ] && [ "$(head -n 1 tree/soft)" = one ] &&
	rm tree/a/b/g && [ "$(stat -c %h tree/hard)" -eq 1 ] && [ ! -e tree/soft ] &&
	rm -r tree && [ ! -e tree ]
	rc=$?
	cd /
	return $rc
}
check files_on_tmpfs files

kill_wait() {
	sleep 30 &
	pid=$!
	kill "$pid"
	wait "$pid"
	[ $? -eq 143 ] && [ ! -d "/proc/$pid" ]
}
check kill_and_wait kill_wait

ps_lists() {
	sleep 30 &
	pid=$!
	# Until the child has run exec, ps shows it as a copy of this shell.
	n=0
	while [ "$(cat /proc/$pid/comm 2>/dev/null)" != sleep ] && [ $n -lt 600 ]; do
		usleep 50000
		n=$((n + 1))
	done
	out=$(ps)
	kill "$pid"
	wait "$pid"
	echo "$out" | grep -q "^ *$pid .*sleep 30" && echo "$out" | grep -q "^ *1 .*init"
}
check ps ps_lists

check dmesg sh -c 'dmesg | grep -q "Korvu version" && dmesg | grep -q "Run /init as init process"'
check df sh -c 'df -k /tmp | grep -q " /tmp$"'
check free sh -c 'free | awk "/^Mem:/ { ok = \$2 > 0 && \$3 > 0 } END { exit !ok }"'
check date sh -c '[ "$(date +%s)" -gt 1700000000 ]'
check mount sh -c 'mount | grep -q "^tmpfs on /tmp type tmpfs"'
check uptime sh -c 'uptime | grep -q "load average"'
check top sh -c 'top -b -n 1 | grep -q "PID"'

# About a second: never less, and well under ten even on a loaded host.
sleep_1() {
	start=$(hundredths)
	sleep 1
	end=$(hundredths)
	[ $((end - start)) -ge 95 ] && [ $((end - start)) -lt 1000 ]
}
check sleep_1 sleep_1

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

# Out of memory: an unprivileged program that takes anonymous memory
# without end is killed, with its report line, while an idle process, init
# and a file written before stay.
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
echo "accept: hog is $hog"
wait $hog
status=$?

check hog_killed [ "$status" -eq 137 ]
check report sh -c "dmesg | grep -q 'Out of memory: Killed process $hog ([a-z]*) total-vm:[0-9]*kB, anon-rss:[0-9]*kB, file-rss:[0-9]*kB, shmem-rss:[0-9]*kB, UID:1000 pgtables:[0-9]*kB oom_score_adj:0'"
check canary_alive kill -0 $canary
check file_kept sh -c "[ \"\$(md5sum </tmp/kept)\" = '$sum' ]"
check oom_counted sh -c "[ \$(awk '/^oom_kill / { print \$2 }' /proc/vmstat) -ge 1 ]"
kill $canary

echo "accept: summary: $pass passed, $fail failed"
# Let the console send what is still queued before init exits.
stty -echo
