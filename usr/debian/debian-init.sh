#!/bin/busybox sh
# /init of the Debian userland initramfs. Mounts what a new system has,
# then runs what the command line's "debian=" names: "tools" (the default)
# the scripted session of Debian's programs (/usr/lib/korvu/tools.sh, run
# by dash), the name of one of CPython's test modules, run by its own
# regression-test driver in a fresh environment (no LANG) and a directory
# of its own, or "bench", the timing of python3's start-up and of
# test_os, "stressng", Debian's stress-ng in a limited memory group, or
# "thp", python3 filling a large bytearray with huge pages on and off.
# Several names, separated by commas, run one after another in
# the one boot, each opened by "debian: begin NAME". The host reads
# the verdict from the lines this prints (tools/accept-debian.py); the
# machine powers off at the end.
bb=/bin/busybox
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
$bb mkdir -p /dev/pts /dev/shm
$bb mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
[ -e /dev/ptmx ] || $bb ln -s pts/ptmx /dev/ptmx
$bb mount -t tmpfs -o mode=1777 tmpfs /dev/shm
$bb mount -t tmpfs -o mode=1777 tmpfs /tmp
[ -e /dev/fd ] || $bb ln -s /proc/self/fd /dev/fd
[ -e /dev/stdin ] || $bb ln -s /proc/self/fd/0 /dev/stdin
[ -e /dev/stdout ] || $bb ln -s /proc/self/fd/1 /dev/stdout
[ -e /dev/stderr ] || $bb ln -s /proc/self/fd/2 /dev/stderr
$bb hostname korvu
# The loopback interface up, as a new system's network start-up leaves
# it: the tests reach their own servers at 127.0.0.1 and ::1.
$bb ip link set lo up

run() {
	what=$1
	echo "debian: begin $what"
	echo "debian: running $what on $($bb nproc) processors"
	case "$what" in
	tools)
		/bin/sh /usr/lib/korvu/tools.sh
		echo "debian: tools exit $?"
		;;
	test_*)
		# A module of its own: nothing an earlier one left in its directory
		# or outcomes is seen.
		$bb rm -rf /tmp/outcomes "/tmp/$what"
		$bb mkdir "/tmp/$what"
		cd "/tmp/$what"
		env -i PATH=/usr/bin:/bin HOME=/root \
			python3 /usr/lib/korvu/run-module.py "$what" </dev/null 2>&1
		echo "debian: $what exit $?"
		# Each test's outcome, written as it came, so that a crash keeps what
		# ran before it.
		[ -f /tmp/outcomes ] && $bb sed 's/^/RESULT	/' /tmp/outcomes
		cd /
		$bb rm -rf /tmp/outcomes "/tmp/$what"
		;;
	bench)
		# The start-up of python3, best of five, and one run of test_os, in
		# the guest's monotonic nanoseconds: under -icount shift=0 one
		# instruction each.
		cd /tmp
		env -i PATH=/usr/bin:/bin HOME=/root python3 -c '
import subprocess, time
def best(args, n):
    times = []
    for _ in range(n):
        t = time.monotonic_ns()
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.monotonic_ns() - t)
    return min(times)
print("debian-bench: python3 -c pass", best(["python3", "-c", "pass"], 5))
print("debian-bench: python3 -m test test_os", best(["python3", "-m", "test", "test_os"], 1))
	' </dev/null
		echo "debian: bench exit $?"
		;;
	stressng)
		# Debian's stress-ng in a memory group of 64 MiB without swap:
		# two workers of 128 MiB each overrun it, the group's limit holds
		# (memory.current, sampled, and memory.peak never above it but for
		# the charges that may not fail, which are forced past the limit:
		# 256 KiB of room for them) and its events count the overruns;
		# the machine stays up.
		g=/sys/fs/cgroup/stress
		$bb mount -t cgroup2 none /sys/fs/cgroup
		echo +memory > /sys/fs/cgroup/cgroup.subtree_control
		$bb mkdir $g
		echo 64M > $g/memory.max
		echo 0 > $g/memory.swap.max
		limit=$($bb cat $g/memory.max)
		$bb sh -c "echo \$\$ > $g/cgroup.procs && exec stress-ng --vm 2 --vm-bytes 128M --timeout 10s" </dev/null &
		pid=$!
		most=0
		# Until stress-ng ends (a zombie until the wait below reaps it).
		while state=$($bb cut -d" " -f3 /proc/$pid/stat 2>/dev/null) && [ "$state" != Z ]; do
			cur=$($bb cat $g/memory.current)
			[ "$cur" -gt "$most" ] && most=$cur
			$bb usleep 100000
		done
		wait $pid
		echo "debian: stress-ng exit $?"
		peak=$($bb cat $g/memory.peak)
		echo "debian: stress-ng limit $limit, memory.current at most $most, memory.peak $peak"
		$bb sed 's/^/debian: memory.events /' $g/memory.events
		events=$($bb awk '$1 == "high" || $1 == "max" || $1 == "oom" { n += $2 } END { print n + 0 }' $g/memory.events)
		room=$((limit + 262144))
		if [ "$most" -le "$room" ] && [ "$peak" -le "$room" ] && [ "$events" -gt 0 ]; then
			echo "debian: stressng ok"
		else
			echo "debian: stressng FAIL"
		fi
		;;
	thp)
		# Debian's python3 filling a 512 MiB bytearray one store per page,
		# with transparent huge pages "always" and then "never": huge pages
		# back nearly all of it with some 256 faults, small pages with some
		# 131,072; the contents read back either way.
		ok=1
		for mode in always never; do
			echo $mode > /sys/kernel/mm/transparent_hugepage/enabled
			line=$(env -i PATH=/usr/bin:/bin python3 -c '
import resource
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
b = bytearray(512 << 20)
for i in range(0, len(b), 4096):
    b[i] = i >> 12 & 0xff
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
kb = [int(l.split()[1]) for l in open("/proc/self/smaps_rollup") if l.startswith("AnonHugePages:")][0]
same = all(b[i] == i >> 12 & 0xff for i in range(0, len(b), 4096))
print(kb, faults, int(same))
' </dev/null)
			set -- $line
			echo "debian: thp $mode: AnonHugePages $1 kB, $2 faults, contents kept $3"
			case $mode in
			always) [ "${1:-0}" -ge $((500 * 1024)) ] && [ "${2:-999999}" -lt 5000 ] && [ "${3:-0}" = 1 ] || ok=0 ;;
			never) [ "${1:-1}" = 0 ] && [ "${2:-0}" -ge 131072 ] && [ "${3:-0}" = 1 ] || ok=0 ;;
			esac
		done
		echo always > /sys/kernel/mm/transparent_hugepage/enabled
		$bb grep Huge /proc/meminfo | $bb sed 's/^/debian: meminfo /'
		if [ $ok = 1 ]; then echo "debian: thp ok"; else echo "debian: thp FAIL"; fi
		;;
	poweroff)
		# Nothing but the power-off every boot ends with.
		;;
	*)
		echo "debian: unknown debian=$what"
		;;
	esac
}

whats=${debian:-tools}
for what in $($bb echo "$whats" | $bb tr , " "); do
	run "$what"
done
echo "debian: done"
# The serial line may still hold that line when the machine stops, and
# the host needs it: setting the terminal waits for its output to drain.
$bb stty -echo
# Debian's own poweroff, systemd's systemctl under the name the
# systemd-sysv package gives it; forced, it needs no running systemd.
# Should it return, busybox's powers off, and the line says so.
$bb ln -sf /usr/bin/systemctl /tmp/poweroff
/tmp/poweroff -f
echo "debian: Debian's poweroff returned $?"
$bb poweroff -f
