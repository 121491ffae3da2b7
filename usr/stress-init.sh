#!/bin/sh
# The process stress: /init of the stress initramfs. Shells run scripts in
# loops, two per processor, for stress_seconds (from the kernel command
# line; default 60): subshells, pipelines, programs executed, signals and
# traps, parameter expansion, files and archives on tmpfs, and a program
# whose vector registers must survive signals, preemption and fork. Every
# command's exit status and output is compared byte for byte with what the
# same command gave once before the workers started; a difference fails
# the run. Prints "stress: summary: N passed, M failed" (one per worker).
# stress_checks= limits the run to some of the checks.
export PATH=/bin
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
seconds=${stress_seconds:-60}

# Each check prints what it found; the reference is its first output.
check_vec() { vecstress 160 "$1"; echo "status $?"; }
check_pipes() {
	seq 1 2000 | grep 7 | sort -r | uniq | wc -l
	seq 1 3000 | awk '{ s += $1 } END { print s }'
	yes abcdefgh | head -c 100000 | md5sum
	echo "status $?"
}
check_expand() {
	x=abcdefabcdef
	echo "${x#abc} ${x##*c} ${x%def} ${x%%c*} ${#x} ${x/b/B} ${x//c/C} ${x:3:4}"
	i=0 s=
	while [ $i -lt 60 ]; do
		s="$s$(( (i * 7 + 3) % 13 ))${x:$((i % 12)):1}"
		i=$((i + 1))
	done
	echo "$s" "${s#*9}" "${#s}"
	set -- one "two three" four
	echo "$# $2 ${3:-none} ${5:-five} ${x:+set}"
	echo "status $?"
}
check_exec() {
	sh -c 'exit 3'; echo "$?"
	sh -c 'exec sh -c "exit 5"'; echo "$?"
	(exit 9); echo "$?"
	/bin/false; echo "$?"
	echo "$(echo "$(echo nested)")"
	for n in 1 2 3 4 5 6 7 8; do /bin/true || echo "true failed"; done
	echo "status 0"
}
check_signals() {
	# Whether the shell reports the killed job depends on when it
	# notices: its report goes nowhere.
	{
		sleep 10 &
		kill -TERM $!
		wait $!; echo "$?"
	} 2>/dev/null
	sh -c 'trap "exit 7" USR1; kill -USR1 $$; sleep 2; exit 1'; echo "$?"
	sh -c 'kill -9 $$'; echo "$?"
	echo "status 0"
}
check_files() {
	d=$1
	rm -rf "$d" && mkdir -p "$d/in" || return 1
	seq 1 1 >"$d/in/a"
	seq 1 150 >"$d/in/b"
	seq 1 1000 >"$d/in/c"
	seq 1 5000 >"$d/in/d"
	(cd "$d/in" && ls | cpio -o -H newc 2>/dev/null) >"$d/archive"
	# Sizes only: the headers carry inode numbers and times.
	wc -c <"$d/archive"
	mkdir "$d/out" && (cd "$d/out" && cpio -i 2>/dev/null <"../archive")
	cat "$d/out/a" "$d/out/b" "$d/out/c" "$d/out/d" | md5sum
	dd if=/dev/zero bs=4096 count=64 2>/dev/null | tr '\0' x >"$d/big"
	wc -c <"$d/big"
	md5sum <"$d/big"
	rm -rf "$d"
	echo "status 0"
}
# stress_checks= on the command line picks some of them.
checks=${stress_checks:-vec pipes expand exec signals files}

run_check() {
	case $1 in
	vec) check_vec "$2" ;;
	files) check_files "/tmp/w$2" ;;
	*) "check_$1" ;;
	esac 2>&1
}

# References, before any load.
for c in $checks; do
	run_check "$c" 0 >"/tmp/ref.$c"
done
# The vector check's seed changes nothing it prints.

worker() {
	w=$1
	end=$2
	n=0
	# Every worker finishes one round at least, however short the run.
	while :; do
		for c in $checks; do
			out=$(run_check "$c" "$w")
			status=$?
			if [ "$status" -ne 0 ] || [ "$out" != "$(cat "/tmp/ref.$c")" ]; then
				echo "stress: worker $w round $n: $c gave status $status and:"
				echo "$out" | head -20
				echo "stress: instead of:"
				head -20 "/tmp/ref.$c"
				return 1
			fi
		done
		n=$((n + 1))
		read -r up _ </proc/uptime
		[ "${up%.*}" -lt "$end" ] || break
	done
	echo "stress: worker $w: $n rounds ok"
}

cpus=$(grep -c '^processor' /proc/cpuinfo)
workers=$((cpus * 2))
read -r up _ </proc/uptime
end=$((${up%.*} + seconds))
echo "stress: $workers workers on $cpus processors for $seconds s"
i=0
while [ $i -lt $workers ]; do
	worker $i $end >"/tmp/result.$i" 2>&1 &
	i=$((i + 1))
done
wait
pass=0
fail=0
i=0
while [ $i -lt $workers ]; do
	cat "/tmp/result.$i"
	if grep -q ' rounds ok$' "/tmp/result.$i"; then
		pass=$((pass + 1))
	else
		fail=$((fail + 1))
	fi
	i=$((i + 1))
done
echo "stress: summary: $pass passed, $fail failed"
# Let the console send what is still queued before init exits.
stty -echo
