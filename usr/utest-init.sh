#!/bin/sh
# The user-test runner: /init of the user-test initramfs. Runs each
# program in /utests and each shell check, prints "utest: NAME ok (T s)" or
# "utest: NAME FAIL" for each and a summary line at the end.
export PATH=/bin
pass=0
fail=0

# Each check's wall time in hundredths of a second, from /proc/uptime,
# so a slow check shows in the log.
uptime_cs() {
	read -r up _ </proc/uptime
	frac=${up#*.}
	# "08" is no octal number: the fraction loses its leading zero.
	echo $((${up%.*} * 100 + ${frac#0}))
}

run() {
	name=$1
	shift
	start=$(uptime_cs)
	"$@"
	rc=$?
	took=$(($(uptime_cs) - start))
	if [ "$rc" -eq 0 ]; then
		echo "utest: $name ok ($((took / 100)).$((took / 10 % 10))$((took % 10)) s)"
		pass=$((pass + 1))
	else
		echo "utest: $name FAIL (status $rc)"
		fail=$((fail + 1))
	fi
}

# The summary, then the end: the kernel stops as soon as init exits, so
# the console first sends what is still queued (setting the terminal
# waits for its output to drain).
finish() {
	echo "utest: summary: $pass passed, $fail failed"
	busybox stty -echo
	exit 0
}

# The shell sends a background job's input to /dev/null.
[ -e /dev/null ] || mknod -m 666 /dev/null c 1 3
# The other memory devices the tests use.
[ -e /dev/zero ] || mknod -m 666 /dev/zero c 1 5
[ -e /dev/full ] || mknod -m 666 /dev/full c 1 7
[ -e /dev/kmsg ] || mknod -m 644 /dev/kmsg c 1 11
mount -t tmpfs tmpfs /tmp
mount -t proc proc /proc
# The controlling terminal, and pseudo-terminals: the multiplexer and the slave nodes' file system.
[ -e /dev/tty ] || mknod -m 666 /dev/tty c 5 0
[ -e /dev/ptmx ] || mknod -m 666 /dev/ptmx c 5 2
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts

# Another configuration than the default one (utest_config=NAME on the
# kernel command line) runs only the programs that asked for it in
# /utest-also: the rest, and the shell checks, ran in the default one.
# The programs listed for "apart" run in a boot of their own
# (boot.utest.apart), in the default configuration, and not here.
if [ -n "$utest_config" ]; then
	while read -r config name <&3; do
		[ "$config" = "$utest_config" ] && run "$name" "/utests/$name"
	done 3</utest-also
	finish
fi

apart=" "
while read -r config name <&3; do
	[ "$config" = apart ] && apart="$apart$name "
done 3</utest-also
# "utest_part=K/N" splits the default configuration over N boots that
# can run side by side: this one runs every Nth program from the Kth on,
# and the first one the shell checks as well. Without it one boot runs all.
part=1
parts=1
if [ -n "$utest_part" ]; then
	part=${utest_part%/*}
	parts=${utest_part#*/}
	case "$part/$parts" in
	*[!0-9/]* | /* | */ | */*/*)
		echo "utest: FAIL bad utest_part=$utest_part"
		exit 1
		;;
	esac
	if [ "$part" -lt 1 ] || [ "$part" -gt "$parts" ]; then
		echo "utest: FAIL bad utest_part=$utest_part"
		exit 1
	fi
fi
i=0
for t in /utests/*; do
	case "$apart" in *" ${t##*/} "*) continue ;; esac
	[ $((i % parts + 1)) -eq "$part" ] && run "${t##*/}" "$t"
	i=$((i + 1))
done
if [ "$part" -ne 1 ]; then
	finish
fi

# coreutils' ls asks each file for its security label and ACLs: a file
# system with none of them says so quietly.
run ls_attrs sh -c ': > /tmp/lsx && mkdir /tmp/lsd && err=$(coreutils-ls -l /tmp/lsx /tmp /tmp/lsd /dev /proc/self/status 2>&1 >/dev/null); rm -r /tmp/lsx /tmp/lsd; [ -z "$err" ] || { echo "$err"; exit 1; }'
run seq_wc sh -c '[ "$(seq 1 1000 | wc -l)" -eq 1000 ]'
run true_200 sh -c 'i=0; while [ $i -lt 200 ]; do /bin/true || exit 1; i=$((i + 1)); done'
# A plain "wait" always gives 0: the job's own status is asked for.
run kill_wait sh -c 'sleep 30 & kill %1; wait %1; [ $? -ge 128 ]'
run mkdir_p sh -c 'mkdir -p /tmp/a/b/c && [ -d /tmp/a/b/c ]'
run mv sh -c 'echo data > /tmp/f1 && mv /tmp/f1 /tmp/a/f2 && [ ! -e /tmp/f1 ] && [ "$(cat /tmp/a/f2)" = data ]'
run ln_s sh -c 'ln -s /tmp/a/f2 /tmp/l && [ -L /tmp/l ] && [ "$(cat /tmp/l)" = data ]'
run rm_r sh -c 'rm -r /tmp/a /tmp/l && [ ! -e /tmp/a ] && [ ! -e /tmp/l ]'
run uname_a sh -c 'uname -a | grep -q .'
# The process listing shows init, the links and the shell's own threads.
run proc_ls sh -c 'ls /proc | grep -qx 1 && ls /proc | grep -qx self && [ -d /proc/$$/task/$$ ]'
# Settings whose files only /proc shows: read, written and read back.
run proc_sysctls sh -c '[ "$(cat /proc/sys/kernel/poweroff_cmd)" = /sbin/poweroff ] &&
	t=$(cat /proc/sys/kernel/hung_task_timeout_secs) && echo 77 > /proc/sys/kernel/hung_task_timeout_secs &&
	[ "$(cat /proc/sys/kernel/hung_task_timeout_secs)" = 77 ] && echo "$t" > /proc/sys/kernel/hung_task_timeout_secs'
run sync sh -c 'echo data > /tmp/s && sync && sync -d /tmp/s && sync -f /tmp/s && rm /tmp/s'
run dd_zero sh -c 'busybox dd if=/dev/zero bs=1M count=8 of=/tmp/f && [ "$(busybox stat -c %s /tmp/f)" -eq 8388608 ] && rm /tmp/f'
# nsenter joins a process's UTS namespace through /proc/PID/ns/uts: the
# host name there is the one set inside, and the outer one is unchanged.
run nsenter_uts sh -c 'outer=$(hostname); unshare -u sh -c "hostname inner-uts; exec sleep 60" & pid=$!
	i=0; while [ "$(nsenter -t $pid -u hostname)" != inner-uts ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
	got=$(nsenter -t $pid -u hostname); kill $pid; wait $pid
	[ "$got" = inner-uts ] && [ "$(hostname)" = "$outer" ]'
# The per-process files as busybox reads them: a process's name in ps,
# init's memory map, and a core file under "ulimit -c".
run ps_comm sh -c 'sleep 30 & p=$!
	i=0; while [ "$(cat /proc/$p/comm)" != sleep ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
	ps -o comm,pid | grep -qE "^sleep +$p\$"; r=$?; kill $p; wait $p; exit $r'
run proc1_maps sh -c 'grep -q " \[stack\]\$" /proc/1/maps && grep -q "^[0-9a-f]\{8,\}-[0-9a-f]\{8,\} r-xp " /proc/1/maps'
# procps's pmap of init: its program's text, its stack and the total.
run pmap sh -c 'out=$(pmap 1) && echo "$out" | grep -q "^1: " && echo "$out" | grep -qE " r-x-- +busybox\$" &&
	echo "$out" | grep -qE " \[ stack \]\$" && echo "$out" | grep -qE "^ total +[0-9]+K\$" || { echo "$out"; exit 1; }'
run ulimit_core sh -c 'cd /tmp && rm -f core && (ulimit -c 0; sh -c "kill -SEGV \$\$"); [ ! -e core ] &&
	(ulimit -c unlimited; sh -c "kill -SEGV \$\$"); [ -s core ] && [ "$(head -c 4 core | tail -c 3)" = ELF ] && rm core'

# syslogd listens on the local datagram socket /dev/log; logger's line
# reaches its file, and netstat -x lists the socket by its path. netstat
# reads each socket's address, hashed (kptr_restrict 0), as a number:
# the hash exists once the random generator is ready, which it is from
# the start on this boot's processor (it has a random instruction).
# The node appears before bind makes the socket reachable through it and
# logger drops what it cannot deliver unsaid, so syslogd is ready once a
# first line has come through; the line judged is sent once after that.
run syslog_logger sh -c 'syslogd -n -O /tmp/log & pid=$!
	i=0; while [ ! -S /dev/log ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
	i=0; while [ $i -lt 400 ]; do logger -t utest ready; grep -q "utest: ready" /tmp/log 2>/dev/null && break
		sleep 0.05; i=$((i + 1)); done
	logger -t utest hi-through-dev-log
	i=0; while ! grep -q "utest: hi-through-dev-log" /tmp/log 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
	grep -q "utest: hi-through-dev-log" /tmp/log && netstat -x > /tmp/netstat.out; rc=$?
	kill $pid; wait $pid
	[ $rc -eq 0 ] && [ "$(cat /proc/sys/kernel/kptr_restrict)" = 0 ] && grep -q "^Active UNIX domain sockets" /tmp/netstat.out &&
		grep -q "DGRAM.*/dev/log$" /tmp/netstat.out && ! grep -q "ptrval" /proc/net/unix'

# busybox's ping over loopback, through a raw ICMP socket: three echo
# requests, three replies.
run busybox_ping sh -c 'ip link set lo up && out=$(ping -c 3 127.0.0.1) && echo "$out" &&
	echo "$out" | grep -q "^3 packets transmitted, 3 packets received, 0% packet loss$"'

# util-linux's flock around a critical section from two shells: the
# second waits for the first to leave it, and -n does not wait at all.
run flock_cmd sh -c 'rm -f /tmp/fl.held /tmp/fl.log; : > /tmp/fl
	flock /tmp/fl sh -c ": > /tmp/fl.held; echo a >> /tmp/fl.log; sleep 1; echo b >> /tmp/fl.log" & pid=$!
	i=0; while [ ! -e /tmp/fl.held ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
	if flock -n /tmp/fl true; then exit 1; fi
	flock /tmp/fl sh -c "echo c >> /tmp/fl.log"; wait $pid
	log=$(busybox tr -d "\n" < /tmp/fl.log); rm -f /tmp/fl /tmp/fl.held /tmp/fl.log; [ "$log" = abc ]'

# inotify-tools' inotifywait reports a file created in the directory it
# watches, once its watch is in place.
run inotifywait sh -c 'rm -rf /tmp/iw; mkdir /tmp/iw
	inotifywait -e create /tmp/iw > /tmp/iw.out 2> /tmp/iw.err & pid=$!
	i=0; while ! grep -q "Watches established" /tmp/iw.err 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
	: > /tmp/iw/made; wait $pid; rc=$?
	out=$(cat /tmp/iw.out); rm -rf /tmp/iw /tmp/iw.out /tmp/iw.err
	[ $rc -eq 0 ] && [ "$out" = "/tmp/iw/ CREATE made" ]'

finish
