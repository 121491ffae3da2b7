#!/bin/sh
# /init of the swap boot test (mm/tests): a small machine with a swap
# area on NVMe namespace 1 (the whole namespace, no partition table).
# swapcheck writes a seeded pattern into anonymous memory twice the size
# of RAM and reads every byte back; a pattern pushed out is shared with a
# child after fork; a tmpfs file larger than RAM is written and read
# back; then a pattern pushed out to swap (with a tmpfs file) is brought
# back by swapoff while its process waits, and checked after. Last a
# swap file on a read-write zid4 mount (NVMe controller 1): refused on a
# read-only mount and with holes, busy while active, pushed out to, read
# back and switched off with pages out. A 2 MiB range half paged out is
# collapsed into one huge page; khugepaged collapses a range with pages
# in swap once half its pages are referenced.
# swaptest.seed= on the kernel command line gives the seed.
# swaptest.bench=1 runs the benchmark instead; swaptest.memcg=1 the swap
# accounting of memory groups (mm/tests/memcg-swap-boot.sh).
# Prints "swap: summary: N passed, M failed".
tag=swap
. /lib/test.sh
kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
ev() { awk -v k="$1" '$1 == k { print $2 }' /proc/vmstat; }
seed=1
bench=0
memcg=0
for a in $(cat /proc/cmdline); do
	case $a in
	swaptest.seed=*) seed=${a#swaptest.seed=} ;;
	swaptest.bench=*) bench=${a#swaptest.bench=} ;;
	swaptest.memcg=*) memcg=${a#swaptest.memcg=} ;;
	esac
done
dev=/dev/nvme0n1
ra=/sys/kernel/mm/swap/vma_ra_enabled
# The benchmark boot (mm/tests/swap-bench.sh): twice the memory, timed.
if [ "$bench" = 1 ]; then
	mkswap $dev >/dev/null && swapon $dev && swapbench $(($(kb MemTotal) / 512)) nvme0n1
	stty -echo
	exit 0
fi
# A group under memory.max 16M filling 48 MiB: at memory.swap.max 0 it
# cannot swap and its killer takes it; allowed to, its pattern goes out
# and comes back whole; at memory.swap.max 8M its swap stays below that;
# memory.reclaim pushes out what it is asked; an access-monitor scheme
# pages out a group's idle memory.
if [ "$memcg" = 1 ]; then
	tag=memcg
	cg=/sys/fs/cgroup
	mkswap $dev >/dev/null && swapon $dev && ok || bad "swapon"
	mkdir -p $cg && mount -t cgroup2 none $cg && echo +memory >$cg/cgroup.subtree_control && ok || bad "cgroup2"
	key() { awk -v k="$2" '$1 == k { print $2 }' $cg/$1; }
	# run GROUP SWAPMAX: swapcheck fill 48 MiB as the group's only task.
	run() {
		mkdir $cg/$1 && echo 16M >$cg/$1/memory.max && echo $2 >$cg/$1/memory.swap.max || bad "$1: set-up"
		sh -c 'echo $$ >'"$cg/$1"'/cgroup.procs && exec swapcheck fill 48 '"$seed"
	}
	run noswap 0 && bad "noswap: the hog was not killed" || ok
	check "noswap: oom_kill" 1 "$(key noswap/memory.events oom_kill)"
	check "noswap: swap peak" 0 "$(cat $cg/noswap/memory.swap.peak)"
	run swap max && ok || bad "swap: swapcheck fill 48 MiB in a 16M group"
	peak=$(($(cat $cg/swap/memory.swap.peak) / 1024))
	echo "memcg: group allowed to swap: swap peak $peak KiB, memory peak $(($(cat $cg/swap/memory.peak) / 1024)) KiB"
	[ "$peak" -ge $((24 * 1024)) ] && ok || bad "swap: only $peak KiB swapped"
	[ "$(cat $cg/swap/memory.peak)" -le $((16 << 20)) ] && ok || bad "swap: memory peak above memory.max"
	check "swap: oom_kill" 0 "$(key swap/memory.events oom_kill)"
	# Slots still charged after the exit are those the processors' slot
	# caches hold, 64 freed ones each.
	cur=$(($(cat $cg/swap/memory.swap.current) / 4096))
	[ "$cur" -le $(($(grep -c ^processor /proc/cpuinfo) * 64)) ] && ok || bad "swap: $cur pages still charged"
	run limited 8M && bad "limited: the hog was not killed" || ok
	peak=$(($(cat $cg/limited/memory.swap.peak) / 1024))
	echo "memcg: group with an 8M swap limit: swap peak $peak KiB; $(tr '\n' ' ' <$cg/limited/memory.swap.events)"
	[ "$peak" -gt 0 ] && [ "$peak" -le 8192 ] && ok || bad "limited: swap peak $peak KiB"
	check "limited: oom_kill" 1 "$(key limited/memory.events oom_kill)"
	rmdir $cg/noswap $cg/swap $cg/limited && ok || bad "rmdir"
	# memory.reclaim 10M of a group holding 32 MiB of tmpfs pages gives
	# back about that much, out to swap.
	mkdir $cg/reclaim && mkdir -p /mnt/reclaim && mount -t tmpfs none /mnt/reclaim || bad "reclaim: set-up"
	sh -c 'echo $$ >'"$cg"'/reclaim/cgroup.procs && exec dd if=/dev/zero of=/mnt/reclaim/f bs=1M count=32 2>/dev/null' ||
		bad "reclaim: fill"
	before=$(cat $cg/reclaim/memory.current)
	echo 10M >$cg/reclaim/memory.reclaim && ok || bad "reclaim: memory.reclaim refused 10M"
	after=$(cat $cg/reclaim/memory.current)
	drop=$(((before - after) / 1024))
	echo "memcg: memory.reclaim 10M: memory.current $((before / 1024)) KiB before, $((after / 1024)) KiB after"
	[ "$drop" -ge $((10 * 1024)) ] && [ "$drop" -le $((12 * 1024)) ] && ok || bad "reclaim: memory.current fell by $drop KiB"
	rm /mnt/reclaim/f && umount /mnt/reclaim && rmdir $cg/reclaim && ok || bad "reclaim: clean-up"
	# An access-monitor scheme pages out what a task of a group leaves
	# untouched for 10 aggregation intervals (1 s): the task's resident
	# set falls, its group's swap grows, and the pattern comes back whole.
	# (Written-out pages stay in the swap cache, and charged, until
	# reclaim frees them, so memory.current is no measure here.)
	mkdir $cg/cold || bad "cold: set-up"
	rm -f /tmp/cold-ready
	sh -c 'echo $$ >'"$cg"'/cold/cgroup.procs && exec swapcheck hold 24 '"$((seed + 7))"' 1 /tmp/cold-ready' &
	pid=$!
	while [ ! -e /tmp/cold-ready ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done
	rss() { awk '$1 == "VmRSS:" { print $2 }' /proc/$pid/status; }
	before=$(rss)
	swap_before=$(cat $cg/cold/memory.swap.current)
	k=/sys/kernel/mm/vazad/admin/kdamonds
	c=$k/0/contexts/0
	s=$c/schemes/0
	echo 1 >$k/nr_kdamonds && echo 1 >$k/0/contexts/nr_contexts && echo vaddr >$c/operations &&
		echo 1 >$c/targets/nr_targets && echo $pid >$c/targets/0/pid_target && echo 1 >$c/schemes/nr_schemes &&
		echo pageout >$s/action && echo 4096 >$s/access_pattern/sz/min &&
		echo 18446744073709551615 >$s/access_pattern/sz/max && echo 0 >$s/access_pattern/nr_accesses/max &&
		echo 10 >$s/access_pattern/age/min && echo 4294967295 >$s/access_pattern/age/max &&
		echo on >$k/0/state && ok || bad "cold: kdamond set-up"
	check "cold: state" on "$(cat $k/0/state)"
	# Waits up to 30 s for most of the pattern to leave.
	i=0
	while [ $i -lt 300 ] && [ "$(rss)" -gt $((before / 4)) ]; do
		sleep 0.1
		i=$((i + 1))
	done
	after=$(rss)
	echo update_schemes_stats >$k/0/state && ok || bad "cold: update_schemes_stats"
	applied=$(cat $s/stats/sz_applied)
	swap=$(cat $cg/cold/memory.swap.current)
	echo "memcg: vazad pageout: resident $before KiB before, $after KiB after; group swap $((swap_before / 1024)) KiB before, $((swap / 1024)) KiB after; $(cat $s/stats/nr_applied) applications"
	[ "$after" -le $((before / 4)) ] && ok || bad "cold: resident $after KiB of $before"
	[ "$applied" -gt 0 ] && ok || bad "cold: sz_applied $applied"
	[ "$swap" -ge $((swap_before + (16 << 20))) ] && ok || bad "cold: swap.current $swap"
	echo off >$k/0/state && ok || bad "cold: off"
	check "cold: pid after off" -1 "$(cat $k/0/pid)"
	kill -USR1 $pid
	if wait $pid; then ok; else bad "cold: pattern after pageout"; fi
	echo 0 >$k/nr_kdamonds && rmdir $cg/cold && ok || bad "cold: clean-up"
	swapoff $dev && ok || bad "swapoff"
	summary
	stty -echo
	exit 0
fi

if mkswap $dev >/dev/null; then ok; else bad "mkswap"; fi
if swapon $dev; then ok; else bad "swapon"; fi
total=$(kb SwapTotal)
check "SwapFree after swapon" "$total" "$(kb SwapFree)"
check "$ra" true "$(cat $ra)"
# A collapse into a huge page first brings the range's pages back from
# swap (before the big fills below leave no free 2 MiB block).
if swapcheck collapse $((seed + 9)); then ok; else bad "collapse of a range half in swap"; fi
# khugepaged collapses a range with pages in swap only when at least half
# its pages were referenced.
if swapcheck referenced $((seed + 10)); then ok; else bad "khugepaged's references with swap"; fi
# sysinfo (busybox free) counts the area too.
check "free's swap total" "$total" "$(free | awk '$1 == "Swap:" { print $2 }')"
# The area is memory of running processes: the device refuses writes.
dd if=/dev/zero of=$dev bs=4096 count=1 seek=100 2>/dev/null && bad "write to an active swap device" || ok

# Twice the machine's memory: most of it must go out and come back.
ram=$(($(kb MemTotal) / 1024))
out0=$(ev pswpout) in0=$(ev pswpin) zout0=$(ev swpout_zero) zin0=$(ev swpin_zero)
# What reclaim did meanwhile, kswapd's and the filler's own, so that a
# fill the out-of-memory killer stops shows who freed what.
reclaim_events="pgscan_kswapd pgsteal_kswapd pgscan_direct pgsteal_direct allocstall_normal allocstall_movable pgscan_direct_throttle nr_vmscan_write oom_kill"
reclaim_counts() { for e in $reclaim_events; do echo "$e $(ev $e)"; done; }
reclaim0=$(reclaim_counts)
if swapcheck fill $((ram * 2)) "$seed"; then ok; else bad "swapcheck fill $((ram * 2)) MiB"; fi
out=$(($(ev pswpout) - out0)) in=$(($(ev pswpin) - in0))
zout=$(($(ev swpout_zero) - zout0)) zin=$(($(ev swpin_zero) - zin0))
echo "swap: ${ram} MiB of memory, $((ram * 2)) MiB written: $out pages out, $in in, $zout zero pages out, $zin in"
echo "swap: fill's reclaim: $(reclaim_counts | awk -v before="$reclaim0" '
	BEGIN { n = split(before, l, "\n"); for (i = 1; i <= n; i++) { split(l[i], f, " "); b[f[1]] = f[2] } }
	{ printf "%s%s %d", sep, $1, $2 - b[$1]; sep = ", " }')"
[ "$out" -gt $((ram * 128)) ] && ok || bad "only $out pages written to swap"
[ "$in" -gt 0 ] && ok || bad "nothing read back from swap"
[ "$zout" -gt 0 ] && ok || bad "no zero page kept out of I/O"
[ "$zin" -gt 0 ] && ok || bad "no zero page read back without I/O"
# The process's exit gave every slot back but those the processors'
# slot caches hold (64 for the next swap-out, 64 freed ones, each), those
# of swap-cache folios still being written (freed by reclaim), and those
# of the root file system's pages (a tmpfs, pushed out as well).
cpus=$(grep -c ^processor /proc/cpuinfo)
rootkb=$(du -skx / | awk '{ print $1 }')
held_ok() {
	held=$((total - $(kb SwapFree)))
	cached=$(kb SwapCached)
	echo "swap: $held KiB held $1, $cached KiB in the swap cache, $rootkb KiB in the root file system"
	[ "$held" -le $((cached + cpus * 128 * 4 + rootkb)) ] && ok || bad "$held KiB of swap still held $1"
}
held_ok "after exit"

# Swapped-out pages shared with a child after fork: the child reads them
# and writes over them; the parent's stay.
if swapcheck fork 48 $((seed + 2)) $((ram + 32)); then ok; else bad "swapcheck fork"; fi

# tmpfs: a file larger than the machine's memory goes out to swap and
# comes back byte for byte; removing it gives its slots back.
up() { cut -d' ' -f1 /proc/uptime; }
t0=$(up)
mkdir -p /mnt/tmpfs
if mount -t tmpfs -o size=$((ram * 3))m tmpfs /mnt/tmpfs; then ok; else bad "mount tmpfs"; fi
out0=$(ev pswpout) in0=$(ev pswpin)
if swapcheck file /mnt/tmpfs/big $((ram + 32)) $((seed + 3)); then ok; else bad "tmpfs file of $((ram + 32)) MiB"; fi
out=$(($(ev pswpout) - out0)) in=$(($(ev pswpin) - in0))
echo "swap: tmpfs file of $((ram + 32)) MiB: $out pages out, $in in, $(up) - $t0 s of uptime"
[ "$out" -gt $((32 * 256)) ] && ok || bad "only $out tmpfs pages written to swap"
[ "$in" -gt 0 ] && ok || bad "no tmpfs page read back from swap"
# The file's pages in swap show in the Swap: line of a mapping of it.
if swapcheck smaps /mnt/tmpfs/big $((32 * 1024)); then ok; else bad "smaps Swap: of the tmpfs file"; fi
rm /mnt/tmpfs/big
held_ok "after the tmpfs file went"
# A smaller file stays for swapoff below. It and the held memory must
# fit in memory together with room to spare once swapoff brings them
# back: 48 MiB of each left a 114 MiB machine short, and the OOM killer
# took the holder.
back=32
if swapcheck file /mnt/tmpfs/small $back $((seed + 4)); then ok; else bad "tmpfs file of $back MiB"; fi

# swapoff with pages out, reading back by slot neighbourhood this time.
echo 0 >$ra
check "$ra after writing 0" false "$(cat $ra)"
rm -f /tmp/ready
swapcheck hold $back $((seed + 1)) $((ram + 32)) /tmp/ready &
pid=$!
while [ ! -e /tmp/ready ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done
used=$(awk 'NR == 2 { print $4 }' /proc/swaps)
echo "swap: $used KiB in swap before swapoff"
[ "${used:-0}" -gt 4096 ] && ok || bad "only '${used}' KiB in swap before swapoff"
if swapoff $dev; then ok; else bad "swapoff with pages out"; fi
check "/proc/swaps after swapoff" 1 "$(wc -l </proc/swaps)"
check "SwapTotal after swapoff" 0 "$(kb SwapTotal)"
# Switched on again, the area has every slot free but for pages reclaim
# wrote to it since (memory is full here, so some may go at once).
o0=$(ev pswpout)
if swapon $dev; then ok; else bad "swapon after swapoff"; fi
free_kb=$(kb SwapFree)
gone=$((($(ev pswpout) - o0) * 4))
[ "$free_kb" -le "$total" ] && [ "$free_kb" -ge $((total - gone)) ] && ok ||
	bad "SwapFree after swapon again: $free_kb of $total with $gone KiB written since"
kill -USR1 $pid
if wait $pid; then ok; else bad "pattern after swapoff"; fi
# The tmpfs file's pages came back at swapoff too.
if swapcheck check /mnt/tmpfs/small $back $((seed + 4)); then ok; else bad "tmpfs file after swapoff"; fi
umount /mnt/tmpfs
echo 1 >$ra
check "$ra after writing 1" true "$(cat $ra)"

# A swap file on zid4 (nvme1n1, read-write), the partition switched off
# so that the file takes every page pushed out.
if swapoff $dev; then ok; else bad "swapoff of the partition"; fi
zdir=/mnt/zid4
file=$zdir/swapfile
mkdir -p $zdir
if mount -t zid4 /dev/nvme1n1 $zdir; then ok; else bad "mount zid4 read-write"; fi
dd if=/dev/zero of=$file bs=1M count=64 2>/dev/null && ok || bad "dd of the swap file"
chmod 600 $file
if mkswap $file >/dev/null; then ok; else bad "mkswap of the file"; fi
# refused WANT CMD... expects CMD to fail saying WANT.
refused() {
	want=$1
	shift
	err=$("$@" 2>&1) && bad "$* succeeded" || ok
	case $err in *"$want"*) ok ;; *) bad "$*: want '$want', got '$err'" ;; esac
}
# Refused: the file on a read-only mount, and a file with holes.
mount -o remount,ro $zdir
refused "Read-only file system" swapon $file
mount -o remount,rw $zdir
truncate -s 16M $zdir/sparse
mkswap $zdir/sparse >/dev/null
# (busybox's swapon refuses holes itself: the call is made directly.)
refused "Invalid argument" swapcheck swapon $zdir/sparse
dmesg | grep -q "swapon: file $zdir/sparse has unallocated extents" && ok || bad "no message for the sparse file"
check "/proc/swaps after the refusals" 1 "$(wc -l </proc/swaps)"
if swapon $file; then ok; else bad "swapon $file"; fi
check "/proc/swaps type of the file" file "$(awk -v f=$file '$1 == f { print $2 }' /proc/swaps)"
check "SwapTotal of the file" $((64 * 1024 - 4)) "$(kb SwapTotal)"
# Active, its blocks belong to the swapper: no truncate, no write through
# the cache or direct, no unlink.
refused "Text file busy" truncate -s 0 $file
refused "Text file busy" dd if=/dev/zero of=$file bs=4096 count=1 seek=10 conv=notrunc
refused "Text file busy" dd if=/dev/zero of=$file bs=4096 count=1 seek=10 conv=notrunc oflag=direct
refused "Operation not permitted" rm -f $file
check "size of the active swap file" $((64 << 20)) "$(stat -c %s $file)"
out0=$(ev pswpout) in0=$(ev pswpin)
if swapcheck fill $((ram + 16)) $((seed + 5)); then ok; else bad "swapcheck fill $((ram + 16)) MiB to the file"; fi
out=$(($(ev pswpout) - out0)) in=$(($(ev pswpin) - in0))
echo "swap: file: $((ram + 16)) MiB written: $out pages out, $in in"
[ "$out" -gt $((16 * 256)) ] && ok || bad "only $out pages written to the swap file"
[ "$in" -gt 0 ] && ok || bad "nothing read back from the swap file"
# swapoff with pages out in the file. The held pages and the push must
# fit in what the 64 MiB file and the memory left to the process hold
# together, which is about two thirds of the machine: a push of RAM + 8
# MiB beside 24 held needed more, and under load the OOM killer took the
# holder. A push of RAM - 16 MiB still sends most of the held pages out.
rm -f /tmp/ready
swapcheck hold 24 $((seed + 6)) $((ram - 16)) /tmp/ready &
pid=$!
while [ ! -e /tmp/ready ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done
used=$(awk -v f=$file '$1 == f { print $4 }' /proc/swaps)
echo "swap: $used KiB in the swap file before swapoff"
# Enough to see pages come back; how many go depends on what else
# reclaim finds.
[ "${used:-0}" -gt 1024 ] && ok || bad "only '${used}' KiB in the swap file before swapoff"
if swapoff $file; then ok; else bad "swapoff $file with pages out"; fi
kill -USR1 $pid
if wait $pid; then ok; else bad "pattern after swapoff of the file"; fi
check "/proc/swaps after swapoff of the file" 1 "$(wc -l </proc/swaps)"
# Off again, it is an ordinary file.
truncate -s 32M $file && ok || bad "truncate after swapoff"
if umount $zdir; then ok; else bad "umount zid4"; fi

summary
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
