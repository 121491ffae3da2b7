#!/usr/bin/env bash
# fio-boot.sh QEMU-TEST IMAGE INITRD LOG: boots IMAGE with the fio
# initramfs (usr/fio/fio-init.sh as /init) on two processors with an NVMe
# controller of one 256 MiB namespace, QEMU's null device, which answers
# at once (the figures are the kernel's, not a disk's), and checks that
# every pair of runs moved the same bytes. Exits non-zero when the boot
# or a run fails.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 log=$4
exec "$qemu_test" --timeout 900 --log "$log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check" --progress "^fio: " --status 0 \
  --expect-order "^fio: direct: same bytes" --expect-order "^fio: buffered: same bytes" \
  --expect-order "^fio: done" --expect-order "reboot: Power down$" \
  --reject "Oops|BUG:|WARNING: (CPU:|[a-z])|general protection fault|Kernel panic|bytes differ|no result" \
  "$image" -- -smp 2 -m 2G -initrd "$initrd" \
  -drive driver=null-co,size=268435456,read-zeroes=on,if=none,id=d0 -device nvme,serial=fio,drive=d0
