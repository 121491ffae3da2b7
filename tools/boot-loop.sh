#!/usr/bin/env bash
# Boots the shipped image many times to its first user program and out,
# and counts the boots that fail: an oops, a BUG, a warning, a panic other
# than the one for init's end, a jump to a null address, or a hang past a
# generous limit. For start-up faults that show once in hundreds or
# thousands of boots. Every boot also runs the early-timer check until 4 s
# of uptime (usr/args/early_timer.c: absolute timers already in the past,
# armed during start-up, fire at once), which a late timer fails.
#
#   boot-loop.sh IMAGE INITRD BOOTS JOBS [QEMU ARGS...]
#     INITRD   the initramfs whose /init runs the early-timer check,
#              prints its "args-init:" lines and ends (usr/args-init.sh)
#     BOOTS    boots in all
#     JOBS     boots running at once
# A failed boot's log is kept in build/qemu-logs/boot-loop/failed/; the
# last line is "boot-loop: N boots, F failed ..." and the status is
# non-zero when any failed.
set -u

usage="usage: boot-loop.sh IMAGE INITRD BOOTS JOBS [QEMU ARGS...]"
image=${1:?$usage} initrd=${2:?$usage} boots=${3:?$usage} jobs=${4:?$usage}
shift 4
here=$(cd "$(dirname "$0")" && pwd)
logs=$(dirname "$image")/qemu-logs/boot-loop
rm -rf "$logs"
mkdir -p "$logs"

# One boot: init's end is the only panic it may print. A boot of a second
# takes several on a loaded host; 300 s is a hang.
boot() {
	local n=$1
	shift
	if "$here/qemu-test.sh" --timeout 300 --log "$logs/boot.$n.log" --status 5 \
		--append "console=ttyS0 earlyprintk=serial early_timer=1" \
		--expect-order 'Run /init as init process$' \
		--expect-order '^early-timer: ok$' \
		--expect-order '^args-init: [0-9]+ args' \
		--expect-order 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$' \
		--reject 'Oops|BUG:|WARNING|NULL pointer|unable to handle|general protection|soft lockup|hung_task|Kernel panic - not syncing: ([^A]|A[^t])' \
		"$image" -- -initrd "$initrd" "$@" >"$logs/boot.$n.out" 2>&1; then
		rm -f "$logs/boot.$n.log" "$logs/boot.$n.out"
	else
		echo "boot-loop: boot $n: $(grep -a '^qemu-test: FAILED' "$logs/boot.$n.out" || tail -n 1 "$logs/boot.$n.out")" \
			>"$logs/boot.$n.failed"
		cat "$logs/boot.$n.failed"
	fi
}

start=$SECONDS
running=0
for ((n = 1; n <= boots; n++)); do
	boot "$n" "$@" &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait -n
		running=$((running - 1))
	fi
	if ((n % 100 == 0)); then
		echo "boot-loop: $n boots started, $(find "$logs" -name 'boot.*.failed' | wc -l) failed so far ($((SECONDS - start)) s)"
	fi
done
wait

failed=$(find "$logs" -name 'boot.*.failed' | wc -l)
hangs=$(cat "$logs"/boot.*.failed 2>/dev/null | grep -c 'timed out')
if [ "$failed" -gt 0 ]; then
	echo "boot-loop: FAILED: $boots boots, $failed failed ($hangs hung), $jobs at a time, $((SECONDS - start)) s; logs in $logs/failed"
	exit 1
fi
echo "boot-loop: $boots boots, 0 failed, $jobs at a time, $((SECONDS - start)) s"
