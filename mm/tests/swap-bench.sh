#!/usr/bin/env bash
# swap-bench.sh QEMU-TEST IMAGE INITRD BUILD-DIR: the swap benchmark.
# Boots IMAGE with INITRD (usr/swap-init.sh, "swaptest.bench=1") on one
# processor of a 128 MiB machine under "-icount shift=0", with a 320 MiB
# NVMe namespace for swap (a sparse image in BUILD-DIR, deleted
# afterwards), and prints the figures of usr/swap/swapbench.c. Exits
# non-zero when the boot or a pass fails.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 dir=$4
img=$dir/swap-bench.img
log=$dir/qemu-logs/swap-bench.log
trap 'rm -f "$img"' EXIT
rm -f "$img"
truncate -s 320M "$img"
"$qemu_test" --timeout 900 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial swaptest.bench=1" \
  --expect "^swapbench: summary: 2 passes" --reject "FAIL|Oops|BUG:|WARNING|timeout|Out of memory" \
  "$image" -- -icount shift=0 -m 128M -smp 1 -initrd "$initrd" \
  -drive file="$img",if=none,id=d0,format=raw -device nvme,serial=sb,drive=d0 | sed '/^qemu-test: ok /d'
tr -d '\r' <"$log" | sed -n 's/^swapbench: \(.*:.*\)/\1/p' | grep -v '^summary'
