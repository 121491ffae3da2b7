#!/usr/bin/env bash
# uring-bench.sh QEMU-TEST IMAGE INITRD BUILD-DIR: the submission ring's
# benchmark. Boots IMAGE with INITRD (usr/bench/uringbench.c as /init) on
# one processor under "-icount shift=0" with a controller of one 256 MiB
# namespace (a sparse image in BUILD-DIR, deleted afterwards) and prints
# the figures. Exits non-zero when the boot or a case fails.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 dir=$4
img=$dir/uring-bench.img
log=$dir/qemu-logs/uring-bench.log
trap 'rm -f "$img"' EXIT
rm -f "$img"
mkdir -p "$dir/qemu-logs"
truncate -s 256M "$img"
# The program's last act is to exit, which stops the kernel with a panic.
"$qemu_test" --timeout 600 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial" \
  --expect "^bench: summary: 4 cases" --reject "Oops|BUG:|WARNING|bench: .*failed" \
  "$image" -- -icount shift=0 -smp 1 -initrd "$initrd" \
  -drive file="$img",if=none,id=d0,format=raw -device nvme,serial=ub,drive=d0 | sed '/^qemu-test: ok /d'
tr -d '\r' <"$log" | sed -n 's/^bench: \(.*:.*\)/\1/p' | grep -v '^summary'
