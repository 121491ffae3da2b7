#!/usr/bin/env bash
# Boots an image many times at once on a few host processors, so that every
# emulator waits for its turn as on a loaded host, and checks that the
# start-up timer check never finds the timer dead. Each boot runs without
# "no_timer_check" and without an initramfs: it ends in the panic for the
# missing init, which comes after the check.
#
#   timer-load.sh IMAGE [BOOTS [AT_ONCE [CPUS]]]
#     BOOTS    boots in all (default 48)
#     AT_ONCE  boots running together (default 16)
#     CPUS     host processors they share, a taskset list (default: the
#              last one)
# Prints how many boots fell back from the timer's own pin to another path
# (a slow check) and exits non-zero when any boot failed the check.
set -u

image=${1:?usage: timer-load.sh IMAGE [BOOTS [AT_ONCE [CPUS]]]}
boots=${2:-48}
at_once=${3:-16}
cpus=${4:-$(($(nproc) - 1))}
here=$(cd "$(dirname "$0")" && pwd)
logs=$(dirname "$image")/qemu-logs/timer-load
rm -rf "$logs"
mkdir -p "$logs"

# The panic for the missing init stops QEMU with the panic status.
boot() {
	taskset -c "$cpus" "$here/qemu-test.sh" --timeout 300 --log "$logs/boot.$1.log" --status 5 \
		--append "console=ttyS0 earlyprintk=serial" \
		--expect-order '\.\.TIMER: vector=' --expect-order 'No working init found' \
		--reject "timer doesn't work" "$image" >"$logs/boot.$1.out" 2>&1
}

# A line per round of boots, with its time and the boots it lost.
failed=0 fellback=0 n=0
while [ "$n" -lt "$boots" ]; do
	pids=()
	first=$n start=$SECONDS lost=()
	for ((i = 0; i < at_once && n < boots; i++, n++)); do
		boot "$n" &
		pids+=($!)
	done
	for ((i = 0; i < ${#pids[@]}; i++)); do
		wait "${pids[$i]}" || lost+=("$logs/boot.$((first + i)).out")
	done
	failed=$((failed + ${#lost[@]}))
	echo "timer-load: boots $((first + 1))-$n: ${#lost[@]} failed ($((SECONDS - start)) s)"
	for f in "${lost[@]}"; do
		echo "timer-load: $(basename "$f" .out): $(grep -a '^qemu-test: FAILED' "$f" || tail -n 1 "$f")"
	done
done
fellback=$(grep -l "MP-BIOS bug: 8254 timer not connected" "$logs"/boot.*.log 2>/dev/null | wc -l)
echo "timer-load: $boots boots, $at_once at once on host processors $cpus:" \
	"$failed failed, $fellback fell back from the timer's own pin (logs in $logs)"
[ "$failed" -eq 0 ]
