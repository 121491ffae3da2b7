#!/bin/sh
# /init of the NUMA test's initramfs, booted on a machine of three memory
# nodes: runs each program in /utests, prints "numa: NAME ok" or
# "numa: NAME FAIL" for each and a summary line at the end.
export PATH=/bin
pass=0
fail=0
mount -t proc proc /proc
mkdir -p /sys && mount -t sysfs sysfs /sys

# Prints NAME ok when what was read is WANT, else FAIL with what it was.
check() {
	if [ "$3" = "$2" ]; then
		echo "numa: $1 ok"
		pass=$((pass + 1))
	else
		echo "numa: $1 FAIL (read \"$3\", want \"$2\")"
		fail=$((fail + 1))
	fi
}

# All three nodes are DRAM: one tier holds them, and demotion stays off
# until a true value is written; a value that is no boolean is refused.
tiers=/sys/devices/virtual/memory_tiering
check memory_tiers memory_tier4 "$(cd $tiers && echo memory_tier*)"
check memory_tier4_nodes 0-2 "$(cat $tiers/memory_tier4/nodelist 2>&1)"
demotion=/sys/kernel/mm/numa/demotion_enabled
check demotion_off false "$(cat $demotion 2>&1)"
echo 1 >$demotion
check demotion_on true "$(cat $demotion 2>&1)"
echo bogus 2>/dev/null >$demotion
check demotion_bad_value "1 true" "$? $(cat $demotion 2>&1)"
echo n >$demotion

for t in /utests/*; do
	"$t"
	rc=$?
	if [ "$rc" -eq 0 ]; then
		echo "numa: ${t##*/} ok"
		pass=$((pass + 1))
	else
		echo "numa: ${t##*/} FAIL (status $rc)"
		fail=$((fail + 1))
	fi
done
echo "numa: summary: $pass passed, $fail failed"
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
