#!/usr/bin/env bash
# nvme-bench.sh QEMU-TEST IMAGE INITRD BUILD-DIR [MODE CASES]: the NVMe
# baseline. Boots IMAGE with INITRD (usr/nvme-init.sh, "nvmetest.bench=MODE",
# 1 by default) on one processor under "-icount shift=0" with a controller
# of one 256 MiB namespace (a sparse image in BUILD-DIR, deleted
# afterwards) and prints the figures of usr/nvme/nvmebench.c, of which
# the mode runs CASES (5 by default). Exits non-zero when the boot or a
# case fails.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 dir=$4 mode=${5:-1} cases=${6:-5}
name=nvme-bench
[ "$mode" = 1 ] || name=nvme-bench-$mode
img=$dir/$name.img
log=$dir/qemu-logs/$name.log
trap 'rm -f "$img"' EXIT
rm -f "$img"
truncate -s 256M "$img"
"$qemu_test" --timeout 600 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial nvmetest.bench=$mode" \
  --expect "^nvmebench: summary: $cases cases" --reject "FAIL|Oops|BUG:|WARNING|timeout" \
  "$image" -- -icount shift=0 -smp 1 -initrd "$initrd" \
  -drive file="$img",if=none,id=d0,format=raw -device nvme,serial=kb,drive=d0 | sed '/^qemu-test: ok /d'
tr -d '\r' <"$log" | sed -n 's/^nvmebench: \(.*:.*\)/\1/p' | grep -v '^summary'
