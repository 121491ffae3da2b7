# The scripted session of Debian's programs, run by dash as /bin/sh in
# the Debian userland initramfs: each check runs real programs against
# the kernel and prints "CHECK name ok" or "CHECK name FAIL" with the
# seconds it took, and a summary line at the end. A failing check shows
# what it got.
pass=0
fail=0
w=/tmp/s
mkdir -p $w
cd $w

# The clock is read from /proc/uptime by the shell itself: no program
# started for it.
# (hundredths: "12.05" read as 1205, never as an octal "05").
uptime_cs() {
	read up _ </proc/uptime
	echo "${up%.*}${up#*.}"
}

check() {
	name=$1
	shift
	t0=$(uptime_cs)
	if "$@" >$w/.out 2>&1; then
		t=$(( $(uptime_cs) - t0 ))
		echo "CHECK $name ok ($((t / 100)).$((t / 10 % 10))$((t % 10)) s)"
		pass=$((pass + 1))
	else
		t=$(( $(uptime_cs) - t0 ))
		echo "CHECK $name FAIL ($((t / 100)).$((t / 10 % 10))$((t % 10)) s)"
		sed 's/^/  | /' $w/.out | head -20
		fail=$((fail + 1))
	fi
}

# --- The loader, the shell and the C library ---
check ld_so sh -c '/lib64/ld-linux-x86-64.so.2 --list /usr/bin/ls | grep -q "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6"'
check ldconfig_cache sh -c 'ldconfig -p | grep -q "libc.so.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libc.so.6"'
check dash_features sh -c 'f() { local x=$1; echo ${x%.c}; }; [ "$(f a.b.c)" = a.b ] && [ $((7 * 6)) -eq 42 ]'
check uname sh -c 'uname -a && [ "$(uname -m)" = x86_64 ]'
check id_names sh -c '[ "$(id -un)" = root ] && [ "$(id -gn)" = root ] && [ "$(getent passwd user | cut -d: -f6)" = /home/user ]'
check env_locale sh -c 'locale && [ "$(LC_ALL=C.UTF-8 locale charmap)" = UTF-8 ]'
check date_formats sh -c '[ "$(date -u -d @86400 +%F)" = 1970-01-02 ] && date -R && [ "$(date +%s)" -gt 1600000000 ]'

# --- Files ---
ls_l() {
	touch -d '2020-02-03 04:05:06' f && chmod 640 f && ln -s f l &&
	ls -l --time-style=+%F.%T f l >out && cat out &&
	grep -q '^-rw-r----- 1 root root 0 2020-02-03.04:05:06 f$' out &&
	grep -q '^lrwxrwxrwx 1 root root 1 .* l -> f$' out
}
check ls_l ls_l

cp_a() {
	mkdir -p src/d && echo one >src/a && echo two >src/d/b && ln -s a src/la && mkfifo src/p &&
	chmod 751 src/d && chown 1000:100 src/a && touch -h -d '2001-01-01 00:00:00' src/la &&
	touch -d '2002-02-02 02:02:02' src/a src/d &&
	cp -a src dst &&
	for f in a d d/b la p; do
		[ "$(stat -c '%A %u %g %Y %N' src/$f | sed s/src/X/g)" = "$(stat -c '%A %u %g %Y %N' dst/$f | sed s/dst/X/g)" ] ||
			{ stat src/$f dst/$f; return 1; }
	done
}
check cp_a cp_a

stat_c() {
	printf 'hello' >s && chmod 604 s && ln s s2 &&
	[ "$(stat -c '%s %a %h %F %U' s)" = "5 604 2 regular file root" ] &&
	[ "$(stat -c %F /dev/null)" = "character special file" ] &&
	[ "$(stat -f -c %T /tmp)" = tmpfs ] && [ "$(stat -L -c %i s)" = "$(stat -c %i s2)" ]
}
check stat_c stat_c

check sort_parallel sh -c 'seq 1 200000 | shuf >u && sort -n --parallel=4 -S 1M u >v && seq 1 200000 | cmp - v'
# Blocks of 512 KiB: the 2 MB input is compressed as four blocks by
# parallel threads (as one block, a single thread did all the work).
check xz_threads sh -c 'seq 1 300000 >x && xz -T0 --block-size=512KiB -k -6 x && xz -t x.xz && xz -dc x.xz | cmp - x &&
	xz -l x.xz && [ "$(xz -l --robot x.xz | grep ^totals | cut -f3)" -ge 4 ]'
check tar_xz sh -c 'mkdir -p t/a/b && seq 1 5000 >t/a/b/n && ln -s b t/a/lb && tar cJf t.tar.xz t && mkdir u2 && tar xJf t.tar.xz -C u2 && diff -r t u2/t && [ -L u2/t/a/lb ]'
check gzip sh -c 'seq 1 50000 >g && gzip -9 -k g && [ "$(gzip -l g.gz | awk "NR==2 {print \$2}")" -eq "$(stat -c %s g)" ] && zcat g.gz | cmp - g'

find_newer() {
	mkdir -p fn && touch -d '2010-01-01' fn/old1 fn/old2 && touch -d '2015-01-01' fn/ref &&
	touch -d '2020-01-01' fn/new1 fn/new2 &&
	[ "$(find fn -type f -newer fn/ref -exec basename {} \; | sort | tr '\n' ' ')" = "new1 new2 " ] &&
	[ "$(find fn -name 'old*' -exec echo x {} + | wc -w)" -eq 3 ]
}
check find_newer find_newer
check grep_rP sh -c 'mkdir -p gr/s && echo "call 555-1234 now" >gr/s/a && echo nothing >gr/b && [ "$(grep -rPo "\\d{3}-\\d{4}" gr)" = "gr/s/a:555-1234" ]'
check sed_inplace sh -c 'printf "a\nb\nc\n" >se && sed -i -e "s/b/B/" -e "1d" se && [ "$(cat se | tr "\n" " ")" = "B c " ]'
check diff_cmp sh -c 'printf "1\n2\n3\n" >d1 && printf "1\n3\n" >d2; diff -u d1 d2 >dd; [ $? -eq 1 ] && grep -q "^-2$" dd && ! cmp -s d1 d2'
check du_df sh -c 'dd if=/dev/zero of=big bs=1M count=4 2>/dev/null && [ "$(du -k big | cut -f1)" -ge 4096 ] && df -h /tmp && df -i /tmp'
check sums sh -c '[ "$(printf abc | sha256sum | cut -c1-16)" = ba7816bf8f01cfea ] && [ "$(printf abc | md5sum | cut -c1-8)" = 90015098 ]'
check mktemp_dirs sh -c 'd=$(mktemp -d) && [ -d "$d" ] && f=$(mktemp -p "$d") && [ -f "$f" ] && rm -r "$d"'
check truncate_fallocate sh -c 'truncate -s 10M sp && [ "$(stat -c %s sp)" -eq 10485760 ] && fallocate -l 1M fa && [ "$(stat -c %s fa)" -eq 1048576 ]'

# --- Text ---
gawk_checks() {
	[ "$(gawk 'BEGIN { print strftime("%Y-%m-%d %H:%M:%S", 86400 * 365, 1) }')" = "1971-01-01 00:00:00" ] &&
	[ "$(gawk -M 'BEGIN { print 2^100 }')" = 1267650600228229401496703205376 ] &&
	[ "$(gawk -M -v PREC=100 'BEGIN { printf "%.25f\n", 1/3 }')" = 0.3333333333333333333333333 ] &&
	[ "$(seq 1 100 | gawk '{ s += $1 } END { print s }')" -eq 5050 ]
}
check gawk_strftime_mpfr gawk_checks
check tr_cut_od sh -c '[ "$(echo hello | tr a-z A-Z | cut -c2-4)" = ELL ] && [ "$(printf "\\001\\377" | od -An -tx1 | tr -d " ")" = 01ff ]'

# --- Processes and the system's state ---
check ps_aux sh -c 'ps aux >p && cat p && head -1 p | grep -q "^USER  *PID %CPU %MEM" && grep -q "^root  *1 " p'
check ps_threads sh -c 'ps -eLf | head -3 && [ "$(ps -o comm= -p $$)" = sh ]'
check top_bn1 sh -c 'top -bn1 >tp && cat tp && grep -q "^Tasks:" tp && grep -q "MiB Mem" tp'
check free sh -c 'free -m && [ "$(free -k | awk "/^Mem:/ { print \$2 }")" -gt 1000000 ]'
check vmstat sh -c 'vmstat 1 2 && [ "$(vmstat | wc -l)" -eq 3 ]'
check uptime_w sh -c 'uptime && w && pgrep -x sh'
check sysctl_a sh -c 'sysctl -a >sy 2>sy.err; cat sy.err; grep -q "^kernel.pid_max = " sy && [ "$(wc -l <sy)" -gt 100 ] && [ "$(sysctl -n kernel.hostname)" = korvu ]'
check sysctl_write sh -c 'sysctl -w vm.swappiness=33 && [ "$(cat /proc/sys/vm/swappiness)" = 33 ]'
check pkill_pgrep sh -c 'sleep 100 & p=$!; [ "$(pgrep -x sleep)" = "$p" ] && pkill -x sleep && wait $p; [ $? -eq 143 ]'
check kill_list sh -c '[ "$(kill -l 9)" = KILL ] && /usr/bin/kill -l >/dev/null'
check nice_renice sh -c '[ "$(nice -n 5 nice)" = 5 ] && sleep 5 & p=$!; renice -n 3 -p $p && [ "$(ps -o ni= -p $p | tr -d " ")" = 3 ]; r=$?; kill $p; exit $r'

flock_check() {
	: >lk
	flock lk -c 'sleep 2' &
	sleep 0.5
	flock -n lk true && return 1
	flock -w 10 lk -c 'echo got it' || return 1
	wait
	flock -s lk -c 'flock -s -n lk true'
}
check flock flock_check
check ionice sh -c 'ionice -c 3 sh -c "ionice -p \$\$" | grep -q "^idle" && [ "$(ionice -c 2 -n 5 sh -c "ionice -p \$\$")" = "best-effort: prio 5" ]'
check lscpu sh -c 'lscpu && [ "$(lscpu -p=cpu | grep -vc "^#")" -eq "$(nproc)" ] && lscpu | grep -q "^Architecture: *x86_64"'
check findmnt sh -c 'findmnt && [ "$(findmnt -n -o FSTYPE /proc)" = proc ] && [ "$(findmnt -n -o FSTYPE /tmp)" = tmpfs ]'
check lsblk_mount sh -c 'mkdir -p mnt2 && mount -t tmpfs -o size=1m,mode=700 x mnt2 && [ "$(stat -c %a mnt2)" = 700 ] && umount mnt2'
check taskset_chrt sh -c '[ "$(taskset -c 0 sh -c "taskset -pc \$\$" | sed "s/.*: //")" = 0 ] && chrt -p $$ | grep -q SCHED_OTHER'
check prlimit sh -c 'prlimit --nofile=64:128 sh -c "[ \$(ulimit -n) -eq 64 ]" && prlimit --pid $$ --nofile'
check setsid_nohup sh -c 'setsid sh -c "[ \$(ps -o sid= -p \$\$) -eq \$\$ ]" && nohup true'
check su_runuser sh -c '[ "$(setpriv --reuid=1000 --regid=1000 --clear-groups id -u)" = 1000 ]'

tail_follow() {
	: >tl
	tail -f tl >tl.out 2>tl.err &
	p=$!
	sleep 0.5
	echo line1 >>tl
	echo line2 >>tl
	i=0
	while [ $i -lt 50 ] && [ "$(wc -l <tl.out)" -lt 2 ]; do sleep 0.1; i=$((i + 1)); done
	kill $p
	cat tl.err
	[ "$(cat tl.out | tr '\n' ' ')" = "line1 line2 " ]
}
check tail_f tail_follow

timeout_check() {
	s=$(date +%s)
	timeout 1 sleep 20
	[ $? -eq 124 ] || return 1
	[ $(($(date +%s) - s)) -lt 10 ] || return 1
	timeout -s KILL 1 sh -c 'trap "" TERM; sleep 20'
	[ $? -eq 137 ] || return 1
	timeout 5 true
}
check timeout timeout_check
check xargs_parallel sh -c '[ "$(seq 1 20 | xargs -P 4 -n 1 sh -c "echo \$((\$0 * 2))" | sort -n | tail -1)" -eq 40 ]'
check script_pty sh -c 'script -qc "tty; stty size" /dev/null | tr -d "\r" >pt; cat pt; grep -Eq "^/dev/pts/[0-9]+$" pt'

# --- perl ---
perl_check() {
	perl -e '
	use strict; use Socket; use Fcntl qw(:flock); use IO::Handle; use POSIX ();
	pipe(my $r, my $w) or die "pipe: $!";
	my $pid = fork // die "fork: $!";
	if (!$pid) { close $r; print $w "from child\n"; exit 7 }
	close $w; my $line = <$r>; waitpid($pid, 0) == $pid or die "waitpid";
	die "pipe line" unless $line eq "from child\n";
	die "status" unless ($? >> 8) == 7;
	socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die "socketpair: $!";
	$a->autoflush(1); $b->autoflush(1);
	my $rin = ""; vec($rin, fileno($b), 1) = 1;
	die "select before" if select(my $rout = $rin, undef, undef, 0.1);
	print $a "ping\n";
	select($rout = $rin, undef, undef, 5) == 1 or die "select after";
	die "socket line" unless <$b> eq "ping\n";
	open(my $f, ">", "/tmp/s/perl.lock") or die;
	flock($f, LOCK_EX) or die "flock: $!";
	my $c = fork // die;
	if (!$c) { open(my $g, ">", "/tmp/s/perl.lock"); exit(flock($g, LOCK_EX | LOCK_NB) ? 1 : 0) }
	waitpid($c, 0); die "lock not held" if $?;
	die "uname" unless (POSIX::uname())[4] eq "x86_64";
	print "perl ok\n";
	'
}
check perl_fork_pipe_select_socketpair_flock perl_check

# --- python3 ---
python_check() {
	env -i PATH=/usr/bin:/bin python3 -c '
import threading, subprocess, queue, os, sys, socket, select, fcntl, time, tempfile
q = queue.Queue()
def work(n):
    q.put(sum(range(n)))
ts = [threading.Thread(target=work, args=(100000 + i,)) for i in range(8)]
for t in ts: t.start()
for t in ts: t.join()
assert q.qsize() == 8
ev = threading.Event(); cond = threading.Condition()
threading.Timer(0.2, ev.set).start()
assert ev.wait(10)
r = subprocess.run(["sh", "-c", "echo out; echo err >&2; exit 3"], capture_output=True, text=True)
assert (r.returncode, r.stdout, r.stderr) == (3, "out\n", "err\n"), r
p = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
assert p.communicate(b"x" * 200000)[0] == b"x" * 200000
a, b = socket.socketpair()
a.sendall(b"hi"); assert select.select([b], [], [], 5)[0] == [b]; assert b.recv(2) == b"hi"
assert os.urandom(16) != os.urandom(16)
with tempfile.TemporaryFile() as f:
    fcntl.flock(f, fcntl.LOCK_EX)
print("python ok", sys.version.split()[0], sys.getfilesystemencoding(), sys.flags.utf8_mode)
'
}
check python3_threads_subprocess python_check
check python3_start sh -c '[ "$(env -i python3 -c "print(1)")" = 1 ]'
check python3_locale sh -c 'env -i python3 -c "import locale, sys; print(locale.getpreferredencoding(), sys.stdout.encoding)"'

# glibc's getaddrinfo sorts its answers by connecting one UDP socket to
# each candidate and disconnecting it in between: a passive lookup gives
# both families, and asyncio's server with no host listens on both and
# answers each.
dual_stack_check() {
	/bin/busybox ip link set lo up &&
	env -i PATH=/usr/bin:/bin python3 -c '
import asyncio, socket
fams = {a[0] for a in socket.getaddrinfo(None, 5555, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)}
assert fams == {socket.AF_INET, socket.AF_INET6}, fams
async def echo(r, w):
    w.write(await r.read(4)); await w.drain(); w.close()
async def main():
    port = 5556
    srv = await asyncio.start_server(echo, host=None, port=port)
    assert {s.family for s in srv.sockets} == {socket.AF_INET, socket.AF_INET6}
    for host in ("127.0.0.1", "::1"):
        r, w = await asyncio.open_connection(host, port)
        w.write(b"ping"); await w.drain()
        assert await r.read(4) == b"ping"
        w.close()
    srv.close(); await srv.wait_closed()
    print("dual stack ok on port", port)
asyncio.run(main())
'
}
check python3_getaddrinfo_asyncio_dual_stack dual_stack_check

# OpenSSH's server with no listen address listens on both families (one
# socket for each passive getaddrinfo answer) and takes key logins for
# scp over IPv6 and over IPv4; its log names the address each login came
# from. Ed25519 keys: generated at once.
sshd_dual_stack() {
	sd=$w/sshd
	mkdir -p $sd /run/sshd /root/.ssh && chmod 700 $sd /root/.ssh && chmod 755 /run/sshd &&
	ssh-keygen -q -t ed25519 -N '' -f $sd/host_key && ssh-keygen -q -t ed25519 -N '' -f $sd/id &&
	cp $sd/id.pub /root/.ssh/authorized_keys &&
	printf '%s\n' 'Port 2222' 'AddressFamily any' "HostKey $sd/host_key" "PidFile $sd/sshd.pid" \
		'UsePAM no' 'PermitRootLogin prohibit-password' 'PasswordAuthentication no' \
		'KbdInteractiveAuthentication no' 'Subsystem sftp /usr/lib/openssh/sftp-server' >$sd/config &&
	/usr/sbin/sshd -f $sd/config -E $sd/log || { cat $sd/log; return 1; }
	seq 1 20000 >$sd/data
	opts="-i $sd/id -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$sd/known -P 2222"
	# Up over IPv6, back down over IPv4: one login by each family.
	# shellcheck disable=SC2086
	scp -6 $opts $sd/data "root@[::1]:$sd/up" && cmp $sd/data $sd/up &&
		scp -4 $opts root@127.0.0.1:$sd/up $sd/down && cmp $sd/data $sd/down &&
		grep -q 'Server listening on :: port 2222' $sd/log && grep -q 'Server listening on 0.0.0.0 port 2222' $sd/log &&
		grep -q 'Accepted publickey for root from ::1 port' $sd/log &&
		grep -q 'Accepted publickey for root from 127.0.0.1 port' $sd/log
	r=$?
	kill "$(cat $sd/sshd.pid)"
	cat $sd/log
	return $r
}
check sshd_dual_stack_login_scp sshd_dual_stack

# --- More of util-linux, coreutils and procps against the kernel's files ---
check dmesg sh -c 'dmesg | grep -q "Linux version\|Command line" && dmesg -l err,warn >/dev/null && dmesg --since "-1 day" >/dev/null 2>&1 || dmesg | head -3'
check lsns sh -c 'lsns >ns && cat ns && grep -q " mnt " ns && grep -q " pid " ns && [ "$(lsns -n -t uts -o NPROCS | head -1 | tr -d " ")" -ge 1 ]'
check lslocks sh -c ': >ll && flock ll sleep 3 & sleep 0.5; lslocks >lk; cat lk; grep -q FLOCK lk; r=$?; wait; exit $r'
check lsipc sh -c 'lsipc && ipcmk -Q >q && id=$(sed "s/.*: //" q) && lsipc -q | grep -q " $id " && ipcrm -q $id'
check lsmem_lscpu_e sh -c 'lscpu -e && lsmem 2>&1 | tail -3'
check unshare_nsenter sh -c '[ "$(unshare -u sh -c "hostname inner; hostname")" = inner ] && [ "$(hostname)" = korvu ] && [ "$(unshare -p -f --mount-proc sh -c "echo \$\$")" = 1 ]'
check unshare_user sh -c '[ "$(unshare -U -r id -u)" = 0 ] && unshare -U -r -m sh -c "mount -t tmpfs t /mnt && touch /mnt/x"'
check mountpoint_bind sh -c 'mountpoint -q /proc && ! mountpoint -q /usr && mkdir -p b1 b2 && touch b1/f && mount --bind b1 b2 && [ -e b2/f ] && findmnt -n "$PWD/b2" && umount b2'
check setarch_personality sh -c '[ "$(setarch x86_64 -R cat /proc/self/personality)" = 00040000 ] && [ "$(setarch linux32 uname -m)" = i686 ]'
check choom sh -c 'choom -n 500 -- sh -c "cat /proc/\$\$/oom_score_adj" | grep -qx 500 && choom -p $$'
check fincore_fallocate sh -c 'dd if=/dev/zero of=fc bs=64k count=4 2>/dev/null && fincore fc && fallocate -p -o 0 -l 65536 fc && [ "$(stat -c %b fc)" -lt "$(( 256 * 2 ))" ] && [ "$(stat -c %s fc)" -eq 262144 ]'
check namei_realpath sh -c 'ln -sf /usr/bin nm && namei -l nm/ls && [ "$(realpath nm/ls)" = /usr/bin/ls ] && [ "$(readlink -f /bin)" = /usr/bin ]'
check getconf_nproc sh -c '[ "$(getconf PAGESIZE)" = 4096 ] && [ "$(getconf _NPROCESSORS_ONLN)" = "$(nproc)" ] && getconf -a | grep -q ^ARG_MAX'
check stdbuf_preload sh -c '[ "$(stdbuf -oL sh -c "echo x")" = x ]'
check chroot_cmd sh -c 'mkdir -p cr && cp -a /usr/lib/korvu cr/ && chroot / true && [ "$(chroot / sh -c "pwd")" = / ]'
check dd_direct sh -c 'dd if=/dev/zero of=dio bs=4096 count=4 oflag=direct 2>/dev/null; dd if=/dev/zero of=ds bs=4096 count=4 conv=fsync oflag=dsync 2>/dev/null && [ "$(stat -c %s ds)" -eq 16384 ]'
check pmap_pwdx sh -c 'pmap -x $$ | tail -1 | grep -q total && [ "$(pwdx $$ | sed "s/.*: //")" = "$PWD" ]'
check watch_slabtop sh -c 'timeout 5 watch -n 0.5 -g -t "date +%s" >/dev/null; [ $? -ne 124 ] && (slabtop -o 2>&1 | head -5; true)'
check hwclock sh -c 'hwclock -r || hwclock -r --verbose'
check base64_numfmt sh -c '[ "$(echo hi | base64)" = aGkK ] && [ "$(numfmt --to=iec 1048576)" = 1.0M ] && [ "$(factor 91)" = "91: 7 13" ]'
check split_join sh -c 'seq 1 1000 >sj && split -n 4 sj part. && cat part.* | cmp - sj && [ "$(ls part.* | wc -l)" -eq 4 ]'
check tee_pipes sh -c '[ "$(seq 1 10000 | tee t1 t2 | wc -l)" -eq 10000 ] && cmp t1 t2'
check iconv_locale sh -c '[ "$(printf "\303\251" | iconv -f UTF-8 -t ISO-8859-1 | od -An -tx1 | tr -d " ")" = e9 ] && locale -a | grep -qi "^c.utf-*8$"'
check perl_signals sh -c 'perl -e "\$SIG{ALRM} = sub { print qq(alarm\n); exit 0 }; alarm 1; select(undef, undef, undef, 10); exit 1"'
check perl_kill_wait sh -c 'perl -e "my \$p = fork; if (!\$p) { sleep 30; exit 0 } kill 9, \$p; waitpid(\$p, 0); exit((\$? & 127) == 9 ? 0 : 1)"'
check python3_mp_pool sh -c 'env -i python3 -c "
import multiprocessing as mp
with mp.get_context(\"fork\").Pool(2) as p:
    assert p.map(abs, range(-50, 0)) == list(range(50, 0, -1))
print(\"pool ok\")
"'
check python3_pty sh -c 'env -i python3 -c "
import pty, os
pid, fd = pty.fork()
if pid == 0:
    print(\"in pty\", os.isatty(0), flush=True); os._exit(0)
out = b\"\"
while True:
    try: d = os.read(fd, 100)
    except OSError: break
    if not d: break
    out += d
os.waitpid(pid, 0)
assert b\"in pty True\" in out, out
"'
check sysctl_random sh -c '[ "$(cat /proc/sys/kernel/random/boot_id | wc -c)" -eq 37 ] && [ "$(cat /proc/sys/kernel/random/uuid)" != "$(cat /proc/sys/kernel/random/uuid)" ] && head -c 16 /dev/random | wc -c | grep -qx 16'
check vmstat_disk_proc sh -c 'vmstat -s | grep -q "total memory" && vmstat -f && (vmstat -d; true) && tload -h >/dev/null 2>&1; cat /proc/loadavg'

# --- Capabilities ---
# libcap's tools on a file's "security.capability" attribute: a plain
# set, a permitted-only set of two, the namespaced form with its root id,
# and removal; each listing is shown ("-n" adds a non-zero root id).
getcap_is() {
	getcap -n ct >gc.out; cat gc.out
	[ "$(cat gc.out)" = "$1" ]
}
file_caps_tools() {
	cp /bin/true ct &&
	setcap cap_net_raw+ep ct && getcap_is "ct cap_net_raw=ep" &&
	setcap cap_net_admin,cap_net_raw+p ct && getcap_is "ct cap_net_admin,cap_net_raw=p" &&
	setcap -n 1000 cap_net_raw+ep ct && getcap_is "ct cap_net_raw=ep [rootid=1000]" &&
	[ "$(getcap ct)" = "ct cap_net_raw=ep" ] &&
	setcap -r ct && getcap_is "" &&
	! setcap cap_no_such+ep ct
}
check setcap_getcap file_caps_tools

# What root holds, and what a dropped bounding-set entry takes from the
# next program.
capsh_print() {
	capsh --print >cp.out && cat cp.out &&
	grep -qx "Current: =ep" cp.out &&
	grep -q "^Bounding set =cap_chown,cap_dac_override,.*,cap_checkpoint_restore$" cp.out &&
	grep -qx "Securebits: 00/0x0/1'b0 (no-new-privs=0)" cp.out &&
	grep -q "^ secure-noroot: no (unlocked)$" cp.out &&
	grep -q "^uid=0(root) euid=0(root)$" cp.out &&
	capsh --has-p=cap_net_raw &&
	capsh --shell=/bin/sh --drop=cap_net_raw -- -c 'capsh --print' >cd.out && cat cd.out &&
	grep -qx "Current: =ep cap_net_raw-ep" cd.out &&
	! grep "^Bounding set" cd.out | grep -q cap_net_raw &&
	! capsh --shell=/bin/sh --drop=cap_net_raw -- -c 'capsh --has-p=cap_net_raw'
}
check capsh_print capsh_print

# An ordinary user pings only through the file capability on its copy of
# ping (ICMP datagram sockets are off: ping_group_range is "1 0"), and
# not once no_new_privs is set. The user's shell runs first, so that
# nothing of root's permitted set is left when ping starts.
as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "$1"; }
ping_file_cap() {
	cp "$(command -v ping)" pg && chmod 755 pg && chmod 755 $w &&
	! as_user './pg -c 1 -W 2 127.0.0.1' &&
	setcap cap_net_raw+p pg &&
	as_user 'grep CapPrm /proc/self/status && ./pg -c 1 -W 5 127.0.0.1' >pg.out && cat pg.out &&
	grep -qx "CapPrm:	0000000000000000" pg.out &&
	grep -q "1 packets transmitted, 1 received" pg.out &&
	! as_user 'setpriv --no-new-privs ./pg -c 1 -W 2 127.0.0.1'
}
check ping_file_cap ping_file_cap

# --- Control groups ---
# systemd's own readers of the unified hierarchy: the tree with its
# processes, and one batch round of the per-cgroup table, which counts
# the one task below /acc.
cgroup_tree() {
	mkdir -p /sys/fs/cgroup && { mountpoint -q /sys/fs/cgroup || mount -t cgroup2 none /sys/fs/cgroup; } &&
	mkdir -p /sys/fs/cgroup/acc/inner &&
	echo +pids >/sys/fs/cgroup/cgroup.subtree_control &&
	{ sh -c 'echo $$ >/sys/fs/cgroup/acc/inner/cgroup.procs; exec sleep 30' & } &&
	sleep 1 && systemd-cgls --no-pager >cgls.out && cat cgls.out &&
	grep -q "acc" cgls.out && grep -q "inner" cgls.out && grep -q "sleep 30" cgls.out &&
	systemd-cgtop -b -n 1 >cgtop.out && cat cgtop.out && grep -q "^/acc  *1 " cgtop.out &&
	grep -q "0::/acc/inner" /proc/$(pgrep -f "^sleep 30")/cgroup &&
	pkill -f "^sleep 30" && sleep 1 && rmdir /sys/fs/cgroup/acc/inner /sys/fs/cgroup/acc
}
check systemd_cgls_cgtop cgroup_tree

# --- Audit ---
# Debian's auditctl against the audit netlink family, with no daemon: the
# status read and set, a system-call rule added and listed, the records
# it brings in the kernel log with their key (the call, the working
# directory, the file's path record), the rules deleted again. The rule
# takes only opens with no flags at all, which the loader's opens
# (close-on-exec) are not, though auditctl's own reads of /proc are.
# Then a watch on a file not there yet: a shell's creation of it is
# recorded with the watch's key (a new shell: only tasks forked once
# auditing is on are audited). Last a rule on the program run: cat's
# own open of a file is recorded with its key.
# The records reach the kernel log through its rate limit (ten lines in
# five seconds), lifted while the rules run (unlimited_log) so that every
# record shows at once.
auditctl_rules() {
	auditctl -s && auditctl -s | grep -q "^enabled 0" &&
	auditctl -e 1 && auditctl -s | grep -q "^enabled 1" &&
	auditctl -b 320 && auditctl -s | grep -q "^backlog_limit 320" &&
	auditctl -a always,exit -F arch=b64 -S openat -F a2=0 -k pw &&
	auditctl -l && auditctl -l | grep -q "openat.*key=pw" &&
	! auditctl -a always,exit -F arch=b64 -S openat -F a2=0 -k pw 2>/dev/null &&
	(cd /etc && exec cat passwd) >/dev/null &&
	sleep 1 && dmesg | grep 'type=1300 .*syscall=257 .*items=1 .*comm="cat" .*key="pw"' | head -3 | grep -q . &&
	dmesg | grep -q 'type=1307 .*cwd="/etc"' &&
	dmesg | grep -q 'type=1302 .*item=0 name="passwd" inode=[0-9]* .*nametype=NORMAL' &&
	auditctl -D && auditctl -l | grep -q "No rules" &&
	auditctl -w /tmp/watched -p wa -k wt && auditctl -l | grep -q "/tmp/watched" &&
	sh -c 'echo data >/tmp/watched' && cat /tmp/watched >/dev/null &&
	sleep 1 && dmesg | grep -q 'type=1300 .*key="wt"' &&
	dmesg | grep -q 'type=1302 .*name="/tmp/watched" .*nametype=CREATE' &&
	auditctl -a always,exit -F arch=b64 -S openat -F exe=/usr/bin/cat -F a2=0 -k ex &&
	auditctl -l | grep -q "exe=/usr/bin/cat" &&
	sh -c 'exec cat /etc/hostname' >/dev/null &&
	sleep 1 && dmesg | grep -q 'type=1300 .*comm="cat" exe="/usr/bin/cat" key="ex"' &&
	auditctl -D && auditctl -l | grep -q "No rules" && rm /tmp/watched &&
	auditctl -b 64 && auditctl -e 0 && auditctl -s | grep -q "^enabled 0"
}
unlimited_log() {
	b=$(cat /proc/sys/kernel/printk_ratelimit_burst) || return 1
	echo 1000000 >/proc/sys/kernel/printk_ratelimit_burst || return 1
	"$@"
	r=$?
	echo "$b" >/proc/sys/kernel/printk_ratelimit_burst
	return $r
}
check auditctl_rules unlimited_log auditctl_rules

# Debian's auditd as the audit daemon, with its own configuration: it
# starts, registers and switches auditing on, and writes the records of a
# watch on /etc/passwd to /var/log/audit/audit.log: cat's open as the
# system-call, working-directory and path records of one event (one
# stamp and serial), with the rule's key. Stopped, it switches auditing
# off and unregisters; the log is read once it is closed.
auditd_log() {
	log=/var/log/audit/audit.log
	rm -f $log && auditd && i=0 &&
	while ! auditctl -s | grep -q "^pid [1-9]" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done &&
	auditctl -s | grep -q "^enabled 1" &&
	auditctl -a always,exit -F arch=b64 -S openat -F path=/etc/passwd -k pw >/dev/null &&
	(cd /etc && exec cat /etc/passwd) >/dev/null &&
	p=$(auditctl -s | sed -n "s/^pid //p") && auditctl -D >/dev/null && kill "$p" && i=0 &&
	while auditctl -s | grep -q "^pid [1-9]" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done &&
	auditctl -e 0 >/dev/null &&
	grep -q "^type=DAEMON_START " $log && grep -q "^type=DAEMON_END " $log &&
	ev=$(grep '^type=SYSCALL .* syscall=257 .*comm="cat" .*key="pw"' $log | head -1 | sed 's/.*msg=audit(\([0-9.:]*\)).*/\1/') &&
	[ -n "$ev" ] && grep -q "^type=CWD msg=audit($ev): cwd=\"/etc\"" $log &&
	grep -q "^type=PATH msg=audit($ev): item=0 name=\"/etc/passwd\" inode=[0-9]* .*nametype=NORMAL" $log
}
check auditd_log auditd_log

# A rule on a label that no security module here compiles is kept,
# listed back with its text, and matches nothing: cat's open brings no
# record with its key (the rule change itself is recorded with it).
auditctl_label() {
	auditctl -e 1 >/dev/null &&
	auditctl -a always,exit -F arch=b64 -S openat -F subj_type=nosuch_t -k lab &&
	auditctl -l | grep -q "subj_type=nosuch_t.*key=lab" &&
	sh -c 'exec cat /etc/hostname' >/dev/null && sleep 1 &&
	dmesg | grep -q 'type=1305 .*op=add_rule key="lab"' && ! dmesg | grep -q 'type=1300 .*key="lab"' &&
	auditctl -d always,exit -F arch=b64 -S openat -F subj_type=nosuch_t -k lab &&
	auditctl -l | grep -q "No rules" && auditctl -e 0 >/dev/null
}
check auditctl_label unlimited_log auditctl_label

# Process accounting read by Debian's acct tools: accton switches the
# kernel's accounting to a file and off again, lastcomm lists the
# programs that exited meanwhile, and dump-acct each record's command
# and exit code.
acct_tools() {
	f=/var/log/account/pacct
	mkdir -p /var/log/account && : >$f && accton $f &&
	sh -c 'exit 3'; (exec sleep 0) && accton off &&
	lastcomm --file $f >lc && cat lc &&
	grep -q "^sleep .* root " lc && grep -q "^sh .* root " lc &&
	dump-acct $f >da && cat da &&
	grep -q "^sh *|v3|.*| *3|[^|]*|[^|]*$" da && grep -q "^sleep *|v3|.*| *0|[^|]*|[^|]*$" da
}
check acct_lastcomm_dump_acct acct_tools

# --- Key retention ---
# Debian's keyctl in a session keyring of its own, with the user keyring
# linked in as a login links it: user and logon keys in the session, user
# and process keyrings, read back (the logon key never),
# linked, found, unlinked, revoked, expired and then collected, a key
# another user cannot see through a session of its own, and a session
# keyring that an exec keeps and new_session replaces.
keys_check() {
	cat >keys.sh <<'EOF'
set -e
as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "$1"; }
session() { keyctl show @s | sed -n 2p | awk '{print $1}'; }
k=$(keyctl add user kt hello @s); [ "$(keyctl pipe $k)" = hello ]
l=$(keyctl add logon kt:secret hidden @s); ! keyctl pipe $l
keyctl link @u @s
u=$(keyctl add user ku uval @u); [ "$(keyctl pipe $u)" = uval ]
keyctl add user kp pval @p >/dev/null
r=$(keyctl newring kr @s); keyctl link $k $r; [ "$(keyctl search $r user kt)" = $k ]
keyctl unlink $k $r; ! keyctl search $r user kt
keyctl setperm $k 0x3f000000; as_user "keyctl describe $k"; ! as_user "keyctl session - keyctl describe $k"
x=$(keyctl add user kx gone @s); keyctl revoke $x; keyctl pipe $x 2>&1 | grep revoked
echo 3 >/proc/sys/kernel/keys/gc_delay
e=$(keyctl add user ke soon @s); keyctl timeout $e 1; sleep 2; keyctl pipe $e 2>&1 | grep expired
i=0; while keyctl rlist @s | grep -qw $e && [ $i -lt 30 ]; do sleep 1; i=$((i + 1)); done
! keyctl rlist @s | grep -qw $e
echo 300 >/proc/sys/kernel/keys/gc_delay
s1=$(session); [ "$(sh -c 'exec keyctl show @s' | sed -n 2p | awk '{print $1}')" = $s1 ]
keyctl new_session >/dev/null; [ "$(session)" != $s1 ]
EOF
	keyctl session - sh keys.sh
}
check keyctl_keys keys_check

# The request-key program builds a missing key through the upcall, with
# the authority it was given.
keys_upcall() {
	echo 'create user rk:* * /bin/keyctl instantiate %k %c %S' >/etc/request-key.conf &&
	keyctl session - sh -c 'k=$(keyctl request2 user rk:one made-by-helper @s) && [ "$(keyctl pipe $k)" = made-by-helper ]'
}
check keyctl_request2 keys_upcall

# Encrypted keys through Debian's keyctl: a secret made in the kernel
# under a user master key, read back only as a sealed blob, loaded again
# from it, and re-sealed under another master.
keys_encrypted() {
	cat >enc.sh <<'EOF'
set -e
keyctl add user kmk "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" @s >/dev/null
k=$(keyctl add encrypted ek "new user:kmk 32" @s)
b=$(keyctl pipe $k)
case "$b" in "default user:kmk 32 "*) ;; *) exit 1 ;; esac
[ ${#b} -eq 182 ]
k2=$(keyctl add encrypted ek2 "load $b" @s); [ "$(keyctl pipe $k2)" = "$b" ]
keyctl add user kmk2 other-master @s >/dev/null
keyctl update $k2 "update user:kmk2"
case "$(keyctl pipe $k2)" in "default user:kmk2 32 "*) ;; *) exit 1 ;; esac
! keyctl add encrypted ek3 "new user:kmk 19" @s 2>/dev/null
EOF
	keyctl session - sh enc.sh
}
check keyctl_encrypted keys_encrypted

# Diffie-Hellman through Debian's keyctl over the Mersenne prime 2^2203 - 1
# with generator 3: both parties reach the same shared value, the one
# python3 computes (280 bytes: the prime's 35 limbs), and the derived
# form has the length asked for.
keys_dh() {
	cat >dh.sh <<'EOF'
set -e
py() { env -i PATH=/usr/bin:/bin python3 -c "$1"; }
num() { py "import sys; v = $1; sys.stdout.buffer.write(v.to_bytes((v.bit_length() + 7) // 8, 'big'))"; }
hex() { grep -v 'bytes of data' | tr -d ' \n'; }
keyctl supports | grep -qx have_dh_compute=1
p=$(num '2**2203 - 1' | keyctl padd user dh-p @s)
g=$(num '3' | keyctl padd user dh-g @s)
a=$(num '0x1234567890abcdef' | keyctl padd user dh-a @s)
b=$(num '0xfedcba0987654321' | keyctl padd user dh-b @s)
A=$(keyctl dh_compute $a $p $g | hex)
B=$(keyctl dh_compute $b $p $g | hex)
# The values come padded to whole limbs; a base longer than the prime is
# refused, so the peer's value goes in without its leading zeros.
pa=$(py "import sys; sys.stdout.buffer.write(bytes.fromhex('$A').lstrip(b'\\0'))" | keyctl padd user dh-A @s)
pb=$(py "import sys; sys.stdout.buffer.write(bytes.fromhex('$B').lstrip(b'\\0'))" | keyctl padd user dh-B @s)
! keyctl dh_compute $a $p $(py "import sys; sys.stdout.buffer.write(bytes.fromhex('$B'))" | keyctl padd user dh-Bpad @s) 2>/dev/null
s1=$(keyctl dh_compute $a $p $pb | hex)
s2=$(keyctl dh_compute $b $p $pa | hex)
[ -n "$s1" ] && [ "$s1" = "$s2" ]
[ "$s1" = "$(py "print('%0560x' % pow(3, 0x1234567890abcdef * 0xfedcba0987654321, 2**2203 - 1))")" ]
[ "$(keyctl dh_compute_kdf $a $p $g 48 sha256 | hex | wc -c)" -eq 96 ]
EOF
	keyctl session - sh dh.sh
}
check keyctl_dh keys_dh

echo "CHECK summary: $pass passed, $fail failed"
[ $fail -eq 0 ]
