#!/bin/sh
# The system-call fuzzer run: /init of the fuzz initramfs. Runs Debian's
# trinity as the unprivileged user 65534 for fuzz_seconds or fuzz_minutes
# (kernel command line; default 10 minutes) with fuzz_seed as its seed,
# saying it is alive every half minute (or at the end of a shorter run),
# then stops them and powers off. Whatever the kernel reports
# on the console is the verdict; this script only says it got through.
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm && chmod 1777 /dev/shm
seconds=${fuzz_seconds:-$((${fuzz_minutes:-10} * 60))}
step=30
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

echo "syscall-fuzz: seed $seed, $seconds s on $(grep -c '^processor' /proc/cpuinfo) processors"
# 64-bit calls over the descriptor kinds this kernel has, by two fuzzers
# at once: the plain user, and the same user as root of a user and a
# network namespace of its own, which reaches what a namespace's
# capabilities open (routes, devices, raw sockets). The second takes the
# next seed. Sockets come from the socket calls themselves: trinity's
# own pool of socket descriptors reads past its table of families (entry
# 45 of 45) and kills trinity within seconds.
fds=pipes,epoll,eventfd,pseudo,timerfd,testfile,memfd
(cd /tmp/fuzz/user && exec runas 65534 /usr/bin/trinity -q -l off -a64 --enable-fds=$fds \
	-V /tmp/fuzz/user/victims -s "$seed" </dev/null >/tmp/fuzz/user.out 2>&1) &
user=$!
(cd /tmp/fuzz/userns && exec runas 65534 /bin/unshare -Urn /usr/bin/trinity --dangerous -q -l off -a64 \
	--enable-fds=$fds -V /tmp/fuzz/userns/victims -s "$((seed + 1))" </dev/null >/tmp/fuzz/userns.out 2>&1) &
userns=$!
t=0
while [ $t -lt "$seconds" ]; do
	sleep $step
	t=$((t + step))
	ended=
	for f in user userns; do
		eval pid=\$$f
		kill -0 "$pid" 2>/dev/null && continue
		echo "syscall-fuzz: trinity ended after $t s ($f):"
		tail -20 /tmp/fuzz/$f.out
		ended=1
	done
	[ -n "$ended" ] && break
	echo "syscall-fuzz: alive at $t s"
done
# Every process of the fuzzing user goes; init and this shell stay.
kill -TERM -1 2>/dev/null
sleep 2
kill -KILL -1 2>/dev/null
sleep 1
for f in user userns; do
	echo "syscall-fuzz: trinity's last words ($f):"
	tail -5 /tmp/fuzz/$f.out
done
echo "syscall-fuzz: tainted $(cat /proc/sys/kernel/tainted)"
echo "syscall-fuzz: done"
stty -echo
poweroff -f
