#!/usr/bin/env bash
# uring-bench.sh QEMU-TEST IMAGE INITRD BUILD-DIR: the submission ring's
# benchmark. Boots IMAGE with INITRD (usr/bench/uringbench.c as /init) on
# one processor under "-icount shift=0" with a controller of one 256 MiB
# namespace, with a poll queue, and prints the figures. The namespace is
# QEMU's null device, which answers a read at once without touching the
# host's disk: the processor then hardly waits, so little of a case is
# spent in the program's soaker (and in the timer interrupts that come
# with it), and the reads cost the same from one run to the next as far
# as the emulator lets them. QEMU's controller now and then misses a
# shadow doorbell; the driver writes the doorbell again when the command
# times out, and the soaker fills the wait, so a short time-out keeps the
# figures and spares the run the seconds of soaking. Exits non-zero when
# the boot or a case fails.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 dir=$4
log=$dir/qemu-logs/uring-bench.log
mkdir -p "$dir/qemu-logs"
# The program's last act is to exit, which stops the kernel with a panic.
"$qemu_test" --timeout 600 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial nvme.poll_queues=1 nvme_core.io_timeout=1" \
  --expect "^bench: summary: 5 cases" --reject "Oops|BUG:|WARNING|bench: .*failed" \
  "$image" -- -icount shift=0 -smp 1 -initrd "$initrd" \
  -drive driver=null-co,size=268435456,read-zeroes=on,if=none,id=d0 -device nvme,serial=ub,drive=d0 |
  sed '/^qemu-test: ok /d'
tr -d '\r' <"$log" | sed -n 's/^bench: \(.*:.*\)/\1/p' | grep -v '^summary'
