#!/usr/bin/env bash
# Counts the guest instructions from reset to the shell prompt of `make
# run`'s system (INITRD, busybox's login shell on the serial console), for
# each IMAGE given as NAME=IMAGE, one processor each:
#
#   boot-bench.sh INITRD NAME=IMAGE...
#
# printing "NAME: N instructions". QEMU runs under "-icount shift=0" as
# the other guest benchmarks do, recording the run (rr=record), which makes
# its monitor report the exact count of instructions executed so far: time
# spent halted is not counted, so neither the host's speed nor the guest's
# timer waits change the figure.
set -euo pipefail

initrd=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/session" <<'END'
expect ^Korvu shell on .*ttyS0
expect # 
report info replay
END
for spec in "$@"; do
	name=${spec%%=*}
	image=${spec#*=}
	if ! out=$("$(dirname "$0")/serial-session.py" --timeout 300 "$work/session" "$image" -- \
		-initrd "$initrd" -icount "shift=0,rr=record,rrfile=$work/record"); then
		echo "boot-bench: the boot of $image failed:" >&2
		echo "$out" >&2
		exit 1
	fi
	rm -f "$work/record"
	count=$(sed -n 's/^serial-session: monitor: .*instruction count = \([0-9]*\)$/\1/p' <<<"$out")
	if [ -z "$count" ]; then
		echo "boot-bench: QEMU reported no instruction count for $image:" >&2
		echo "$out" >&2
		exit 1
	fi
	echo "$name: $count instructions"
done
