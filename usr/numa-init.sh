#!/bin/sh
# /init of the NUMA test's initramfs, booted on a machine of three memory
# nodes: runs each program in /utests, prints "numa: NAME ok" or
# "numa: NAME FAIL" for each and a summary line at the end.
export PATH=/bin
pass=0
fail=0
mount -t proc proc /proc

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
