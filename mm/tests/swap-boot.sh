#!/usr/bin/env bash
# swap-boot.sh QEMU-TEST IMAGE INITRD ZID4-IMAGE BUILD-DIR NAME [QEMU ARGS...]
#
# The swap boot: a sparse 320 MiB disk image in BUILD-DIR as NVMe
# namespace 1, an empty zid4 image of 4 KiB blocks for the swap file on a
# second controller, a 128 MiB machine, usr/swap-init.sh as /init. After
# the boot the zid4 image must pass zid4-image check; both images are
# deleted afterwards. SWAP_TIMEOUT sets the time limit in seconds (300).
# Exits non-zero on any failure.
set -eu
qemu_test=$1 image=$2 initrd=$3 tool=$4 dir=$5 name=$6
shift 6
disk=$dir/$name.img
zdisk=$dir/$name-zid4.img
trap 'rm -f "$disk" "$zdisk"' EXIT
rm -f "$disk" "$zdisk"
truncate -s 320M "$disk"
"$tool" make "$zdisk" 128M -b 4096 >/dev/null
seed=$((RANDOM * 32768 + RANDOM + 1))
"$qemu_test" --machine q35 --timeout ${SWAP_TIMEOUT:-300} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check swaptest.seed=$seed" --status 5 \
  --expect-order "Adding 327676k swap on /dev/nvme0n1\." \
  --expect-order "^swapcheck: collapse ok 2 MiB" \
  --expect-order "^swapcheck: referenced ok 2 MiB" \
  --expect-order "^swapcheck: fill ok [1-9][0-9]* MiB" \
  --expect-order "^swapcheck: fork child ok 48 MiB" \
  --expect-order "^swapcheck: fork parent ok 48 MiB" \
  --expect-order "^swapcheck: file ok [1-9][0-9]* MiB" \
  --expect-order "^swapcheck: smaps ok shared [1-9][0-9]* kB private [1-9][0-9]* kB" \
  --expect-order "^swapcheck: file ok 32 MiB" \
  --expect-order "^swapcheck: hold ok 32 MiB" \
  --expect-order "^swapcheck: check ok 32 MiB" \
  --expect-order "ZID4-fs \(nvme1n1\): mounted filesystem [0-9a-f-]{36} r/w with ordered data mode" \
  --expect-order "Adding 65532k swap on /mnt/zid4/swapfile\." \
  --expect-order "^swapcheck: fill ok [1-9][0-9]* MiB" \
  --expect-order "^swapcheck: hold ok 24 MiB" \
  --expect-order "^swap: summary: [1-9][0-9]* passed, 0 failed$" \
  --reject "FAIL|Oops|BUG:|WARNING|Out of memory|QID [0-9]+ timeout|ZID4-fs error" \
  "$image" -- -m 128M -smp 2 -initrd "$initrd" \
  -drive file="$disk",if=none,id=d0,format=raw -device nvme,serial=swap0,drive=d0 \
  -drive file="$zdisk",if=none,id=d1,format=raw -device nvme,serial=swap1,drive=d1 "$@"
"$tool" check "$zdisk"
