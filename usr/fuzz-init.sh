#!/bin/sh
# The system-call fuzzer run: /init of the fuzz initramfs. Runs Debian's
# trinity as the unprivileged user 65534 for fuzz_seconds or fuzz_minutes
# (kernel command line; default 10 minutes) with fuzz_seed as its seed,
# saying it is alive every half minute (fuzz_step seconds if given; or at
# the end of a shorter run), with where memory went, then stops them,
# says whether the kernel kept memory they left and powers off. Whatever
# the kernel reports on the console is the verdict besides; this script
# only says it got through.
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The fuzzers' files live in memory: each place gets a bound (the default
# is half of memory each), and so do the memory files and shared memory
# segments below, or the fuzzers fill memory and the out-of-memory killer
# ends them.
mount -t tmpfs -o size=64m tmpfs /tmp
mkdir -p /dev/shm && mount -t tmpfs -o size=32m tmpfs /dev/shm && chmod 1777 /dev/shm
seconds=${fuzz_seconds:-$((${fuzz_minutes:-10} * 60))}
step=${fuzz_step:-30}
[ "$seconds" -lt $step ] && step=$seconds
# A seed of the run's own unless one is given: the line below names it,
# so that a run can be repeated with fuzz_seed=.
seed=${fuzz_seed:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}

# For each of the two fuzzers below a working directory and files for the
# calls that take paths, owned by the fuzzing user: each fuzzer has its
# own, since the other one's calls rename, link and loop them at will.
for f in user userns; do
	mkdir -p /tmp/fuzz/$f/victims/dir
	for v in a b c; do echo "victim $v" >/tmp/fuzz/$f/victims/$v; done
done
chown -R 65534:65534 /tmp/fuzz
chmod -R u+rwX /tmp/fuzz
# What the fuzzers print goes to a place of its own that only root can
# write to: in /tmp, trinity's test files (kept open after their names
# are gone) can fill the mount, and a report written then is lost.
out=/tmp/fuzz/out
mkdir -p $out && mount -t tmpfs -o size=8m,mode=755 tmpfs $out

echo "syscall-fuzz: seed $seed, $seconds s on $(grep -c '^processor' /proc/cpuinfo) processors"
# 64-bit calls over the descriptor kinds this kernel has, by two fuzzers
# at once: the plain user, and the same user as root of a user and a
# network namespace of its own, which reaches what a namespace's
# capabilities open (routes, devices, raw sockets). The second takes the
# next seed. Sockets come from the socket calls themselves: trinity's
# own pool of socket descriptors reads past its table of families (entry
# 45 of 45) and kills trinity within seconds.
fds=pipes,epoll,eventfd,pseudo,timerfd,testfile,memfd
# Memory files count against no mount: trinity's main keeps its own for
# the whole run and its children grow them by writes and fallocate, as
# they do the test files it keeps open after their names are gone, so a
# file size limit (8 MiB; ulimit counts 512-byte blocks) bounds them. System V objects outlive their makers: shared memory gets 32 MiB
# in all, semaphores 32,000 in 128 sets (each has a lock the test image's
# lock checker keeps while it exists), messages 64 queues.
ulimit -f 16384
echo $((32 << 20)) >/proc/sys/kernel/shmmax
echo $((32 << 8)) >/proc/sys/kernel/shmall
echo "250 32000 32 128" >/proc/sys/kernel/sem
echo 64 >/proc/sys/kernel/msgmni
# What memory files hold before the fuzzers start, beside the files in
# /tmp: whatever more they hold once every fuzzer has gone, past what
# is still in /tmp, /dev/shm and System V segments, was kept by the
# kernel (the last lines check it).
kept() {
	awk -v files="$(du -sk /tmp /dev/shm | awk '{s += $1} END {print s}')" '
		FILENAME == "/proc/meminfo" { if ($1 == "Shmem:") m = $2; next }
		FNR > 1 { segs += $4 }
		END { print m - files - int(segs / 1024) }' /proc/meminfo /proc/sysvipc/shm
}
before=$(kept)
# start_fuzzer user|userns SEED: starts that fuzzer, its pid in $user or
# $userns, its output appended to $out/NAME.out.
start_fuzzer() {
	case $1 in
	user)
		(cd /tmp/fuzz/user && exec runas 65534 /usr/bin/trinity -q -l off -a64 --enable-fds=$fds \
			-V /tmp/fuzz/user/victims -s "$2" </dev/null >>$out/user.out 2>&1) &
		user=$! ;;
	userns)
		(cd /tmp/fuzz/userns && exec runas 65534 /bin/unshare -Urn /usr/bin/trinity --dangerous -q -l off -a64 \
			--enable-fds=$fds -V /tmp/fuzz/userns/victims -s "$2" </dev/null >>$out/userns.out 2>&1) &
		userns=$! ;;
	esac
}
start_fuzzer user "$seed"
start_fuzzer userns "$((seed + 1))"
# The submission rings' fuzzer (usr/fuzz/uringfuzz.c): the three ring
# calls with ring memory mapped as programs map it, which trinity's
# random arguments almost never reach. It stops by itself at the end.
mkdir -p /tmp/fuzz/uring && chown 65534:65534 /tmp/fuzz/uring
(cd /tmp/fuzz/uring && exec runas 65534 /bin/uringfuzz "$seconds" "$((seed + 2))" </dev/null >$out/uring.out 2>&1) &
uring=$!
# Trinity's children count their calls in its shared region with a plain,
# unlocked add, so two children on two processors can lose an update and
# a late store moves the count back; trinity then stops with "Execcount
# went backwards" and calls its region corrupted. Such a fuzzer starts
# again on a new seed, at most three times a run: more would no longer
# read as that race.
restarts=0
next_seed=$((seed + 2))
# The last five lines of what a fuzzer printed since it last started.
last_words() {
	awk '$0 == "[main] (started again)" { n = 0; next } { l[n++] = $0 }
		END { for (i = n > 5 ? n - 5 : 0; i < n; i++) print l[i] }' $out/$1.out
}
# Where memory went, two lines with each alive line: the fuzzers' files
# count as shared memory (with the memory files they make), the kernel's
# objects as slab; the lock checker's map (test image) as known locks,
# where they lie and its biggest classes.
state() {
	awk -v t="$1" '
		FILENAME == "/proc/meminfo" { m[$1] = $2; next }
		FILENAME ~ /dentry/ { d = $1; next }
		FILENAME ~ /inode/ { i = $1; next }
		{ l = l (l == "" ? "; lock checker: " : ", ") $0 }
		END {
			printf "syscall-fuzz: memory at %s: free %d kB, shared %d kB, slab %d kB (%d kB unreclaimable), page tables %d kB, kernel stacks %d kB, anonymous %d kB; dentries %d, inodes %d%s\n",
				t, m["MemFree:"], m["Shmem:"], m["Slab:"], m["SUnreclaim:"], m["PageTables:"], m["KernelStack:"], m["AnonPages:"], d, i, l
		}' /proc/meminfo /proc/sys/fs/dentry-state /proc/sys/fs/inode-nr $(ls /proc/lock_checker 2>/dev/null)
	awk -v t="$1" -v tmp="$(du -sk /tmp | cut -f1)" -v shm="$(du -sk /dev/shm | cut -f1)" '
		FNR == 1 { next }
		FILENAME ~ /sem$/ { sets++; sems += $4 }
		FILENAME ~ /shm$/ { segs++; bytes += $4 }
		FILENAME ~ /msg$/ { queues++ }
		END {
			printf "syscall-fuzz: files at %s: %d kB in /tmp, %d kB in /dev/shm; System V: %d semaphore sets of %d semaphores, %d shared memory segments of %d kB, %d message queues\n",
				t, tmp, shm, sets, sems, segs, bytes / 1024, queues
		}' /proc/sysvipc/sem /proc/sysvipc/shm /proc/sysvipc/msg
}
# The fuzzers' tasks by state and what they wait in, one line; and the
# processor time (clock ticks) they and their reaped children have taken.
tasks() {
	for p in /proc/[0-9]*; do
		read -r _ comm st _ 2>/dev/null <$p/stat || continue
		case $comm in "(trinity"*) ;; *) continue ;; esac
		w=$(cat $p/wchan 2>/dev/null)
		[ "$w" = 0 ] && w=
		echo "$st $w"
	done | sort | uniq -c | sort -rn | awk -v t="$1" '
		{ n += $1; l = l (l == "" ? "" : ", ") $2 ($3 == "" ? "" : " in " $3) ": " $1 }
		END { printf "syscall-fuzz: fuzzer tasks at %s: %d (%s)\n", t, n, l }'
}
# At a stall, where each fuzzer task and each task of any kind that
# cannot be woken (state D) waits, with its kernel stack.
stacks() {
	for p in /proc/[0-9]*; do
		read -r _ comm st _ 2>/dev/null <$p/stat || continue
		case "$comm $st" in *" Z") continue ;; "(trinity"*|*" D") ;; *) continue ;; esac
		echo "syscall-fuzz: task ${p#/proc/} $comm $st:"
		sed 's/^/syscall-fuzz:   /' $p/stack 2>/dev/null
	done
}
busy() { cat /proc/[0-9]*/stat 2>/dev/null | awk '$2 ~ /^\(trinity/ { s += $14 + $15 + $16 + $17 } END { print s + 0 }'; }
# Two rounds in a row in which the fuzzers took less than a hundredth of
# one processor (a round's length in ticks) is a stall: tasks that
# neither run nor end, which no other check reports when they sleep.
last=0
idle=0
# Each round ends at its mark on the uptime clock, so that a loaded host
# cannot stretch the run past its limit by the time the rounds take.
start=$(cut -d. -f1 /proc/uptime)
t=0
while [ $t -lt "$seconds" ]; do
	t=$((t + step))
	left=$((start + t - $(cut -d. -f1 /proc/uptime)))
	[ $left -gt 0 ] && sleep $left
	ended=
	for f in user userns; do
		eval pid=\$$f
		kill -0 "$pid" 2>/dev/null && continue
		if [ $restarts -lt 3 ] && last_words $f | grep -q '^\[main\] Execcount went backwards'; then
			restarts=$((restarts + 1))
			echo "syscall-fuzz: trinity's call count went backwards after $t s ($f): started again with seed $next_seed"
			echo "[main] (started again)" >>$out/$f.out
			start_fuzzer $f $next_seed
			next_seed=$((next_seed + 1))
			continue
		fi
		echo "syscall-fuzz: trinity ended after $t s ($f):"
		tail -20 $out/$f.out
		ended=1
	done
	[ -n "$ended" ] && break
	now=$(busy)
	if [ $((now - last)) -lt $step ]; then idle=$((idle + 1)); else idle=0; fi
	last=$now
	if [ $idle -ge 2 ]; then
		echo "syscall-fuzz: stalled: the fuzzers took less than 1% of a processor from $((t - 2 * step)) s to $t s"
		tasks "$t s"
		stacks
		break
	fi
	echo "syscall-fuzz: alive at $t s"
	state "$t s"
	tasks "$t s"
done
# The ring fuzzer ends on its own; one that has not within half a minute
# of the end is stuck.
i=0
while kill -0 "$uring" 2>/dev/null && [ $i -lt 30 ]; do
	sleep 1
	i=$((i + 1))
done
if kill -0 "$uring" 2>/dev/null; then
	echo "syscall-fuzz: ring fuzzer stalled:"
	tail -5 $out/uring.out
else
	wait "$uring"
	rc=$?
	if [ $rc -ne 0 ]; then
		echo "syscall-fuzz: ring fuzzer failed (status $rc):"
		tail -5 $out/uring.out
	else
		echo "syscall-fuzz: $(tail -1 $out/uring.out)"
	fi
fi
# Every process of the fuzzing user goes; init and this shell stay.
kill -TERM -1 2>/dev/null
sleep 2
kill -KILL -1 2>/dev/null
sleep 1
state "the end"
# A few megabytes of slack: the fuzzers' own output files grow.
after=$(kept)
if [ $((after - before)) -gt 16384 ]; then
	echo "syscall-fuzz: memory kept: $((after - before)) kB of shared memory no file holds ($before kB before)"
else
	echo "syscall-fuzz: shared memory after the fuzzers: $((after - before)) kB more than the $before kB before"
fi
for f in user userns; do
	echo "syscall-fuzz: trinity's last words ($f):"
	tail -5 $out/$f.out
done
echo "syscall-fuzz: tainted $(cat /proc/sys/kernel/tainted)"
echo "syscall-fuzz: done"
stty -echo
poweroff -f
