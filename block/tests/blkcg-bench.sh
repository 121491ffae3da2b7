#!/usr/bin/env bash
# blkcg-bench.sh QEMU-TEST IMAGE INITRD BUILD-DIR: what the io controller
# costs a bio. Boots IMAGE with INITRD (usr/nvme-init.sh,
# "nvmetest.bench=blkcg") on one processor under "-icount shift=0" with a
# controller of one 256 MiB namespace (a sparse image in BUILD-DIR,
# deleted afterwards): passes of 10,000 O_DIRECT 4 KiB reads at the same
# random offsets, one to warm up, then three from the root group and
# three from a group without limits in turns; prints each pass's busy
# instructions per I/O and the mean of the group's over the mean of the
# root's (each pass's figure is known to 2,000 instructions, the means
# to about a third of that). Exits non-zero when the boot or a case
# fails.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 dir=$4
img=$dir/blkcg-bench.img
log=$dir/qemu-logs/blkcg-bench.log
trap 'rm -f "$img"' EXIT
rm -f "$img"
truncate -s 256M "$img"
"$qemu_test" --timeout 600 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial nvmetest.bench=blkcg" \
  --expect "^nvmebench: summary: 7 cases" --reject "FAIL|Oops|BUG:|WARNING|timeout" \
  "$image" -- -icount shift=0 -smp 1 -initrd "$initrd" \
  -drive file="$img",if=none,id=d0,format=raw -device nvme,serial=kb,drive=d0 | sed '/^qemu-test: ok /d'
lines=$(tr -d '\r' <"$log" | sed -n 's/^nvmebench: \(rand_read_4k_.*:.*\)/\1/p')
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
