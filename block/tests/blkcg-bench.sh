#!/usr/bin/env bash
# blkcg-bench.sh QEMU-TEST IMAGE INITRD BUILD-DIR: what the io controller
# costs a bio. The NVMe benchmark's boot (drivers/nvme/tests/nvme-bench.sh)
# in its "blkcg" mode: passes of 10,000 O_DIRECT 4 KiB reads at the same
# random offsets, one to warm up, then three from the root group and
# three from a group without limits in turns; prints each pass's busy
# instructions per I/O and the mean of the group's over the mean of the
# root's (each pass's figure is known to 2,000 instructions, the means
# to about a third of that). Exits non-zero when the boot or a case
# fails.
set -euo pipefail
lines=$("$(dirname "$0")/../../drivers/nvme/tests/nvme-bench.sh" "$@" blkcg 7 | grep '^rand_read_4k_')
printf '%s\n' "$lines"
# "... Y busy instructions per I/O ...": the group's against the root's.
printf '%s\n' "$lines" | awk '
	{ for (i = 1; i < NF; i++) if ($(i + 1) == "busy") v = $i; sub(":", "", $1); sum[$1] += v; n[$1]++ }
	END {
		if (n["rand_read_4k_root"] != 3 || n["rand_read_4k_group"] != 3) {
			print "blkcg-bench: a pass printed no figure"; exit 1
		}
		root = sum["rand_read_4k_root"] / 3; group = sum["rand_read_4k_group"] / 3
		printf "unlimited group against the root: %.3fx (%.0f against %.0f instructions per 4 KiB bio)\n",
			group / root, group, root
	}'
