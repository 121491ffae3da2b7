#!/usr/bin/env bash
# swap-boot.sh QEMU-TEST IMAGE INITRD BUILD-DIR NAME [QEMU ARGS...]
#
# The swap boot: a sparse 320 MiB disk image in BUILD-DIR as NVMe
# namespace 1, a 128 MiB machine, usr/swap-init.sh as /init; the image is
# deleted afterwards. SWAP_TIMEOUT sets the time limit in seconds (300).
# Exits non-zero on any failure.
set -eu
qemu_test=$1 image=$2 initrd=$3 dir=$4 name=$5
shift 5
disk=$dir/$name.img
trap 'rm -f "$disk"' EXIT
rm -f "$disk"
truncate -s 320M "$disk"
seed=$((RANDOM * 32768 + RANDOM + 1))
"$qemu_test" --machine q35 --timeout ${SWAP_TIMEOUT:-300} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check swaptest.seed=$seed" --status 5 \
  --expect-order "Adding 327676k swap on /dev/nvme0n1\." \
  --expect-order "^swapcheck: fill ok [1-9][0-9]* MiB" \
  --expect-order "^swapcheck: fork child ok 48 MiB" \
  --expect-order "^swapcheck: fork parent ok 48 MiB" \
  --expect-order "^swapcheck: file ok [1-9][0-9]* MiB" \
  --expect-order "^swapcheck: smaps ok shared [1-9][0-9]* kB private [1-9][0-9]* kB" \
  --expect-order "^swapcheck: file ok 48 MiB" \
  --expect-order "^swapcheck: hold ok 48 MiB" \
  --expect-order "^swapcheck: check ok 48 MiB" \
  --expect-order "^swap: summary: [1-9][0-9]* passed, 0 failed$" \
  --reject "FAIL|Oops|BUG:|WARNING|Out of memory|QID [0-9]+ timeout" \
  "$image" -- -m 128M -smp 2 -initrd "$initrd" \
  -drive file="$disk",if=none,id=d0,format=raw -device nvme,serial=swap0,drive=d0 "$@"
