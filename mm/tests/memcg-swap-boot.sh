#!/usr/bin/env bash
# memcg-swap-boot.sh QEMU-TEST IMAGE INITRD BUILD-DIR NAME [QEMU ARGS...]
#
# Swap accounting of memory groups: a sparse 96 MiB disk image in
# BUILD-DIR as NVMe namespace 1, a 128 MiB machine, usr/swap-init.sh as
# /init with swaptest.memcg=1. A group may not swap at memory.swap.max 0
# and is killed; allowed to, its pages go to swap and come back intact;
# with a swap limit it holds its swap below the limit; memory.reclaim
# gives back what it is asked; an access-monitor scheme pages out
# what a task of a group leaves idle. The image is deleted afterwards.
# SWAP_TIMEOUT sets the time limit in seconds (300).
set -eu
qemu_test=$1 image=$2 initrd=$3 dir=$4 name=$5
shift 5
disk=$dir/$name.img
trap 'rm -f "$disk"' EXIT
rm -f "$disk"
truncate -s 96M "$disk"
seed=$((RANDOM * 32768 + RANDOM + 1))
"$qemu_test" --machine q35 --timeout ${SWAP_TIMEOUT:-300} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check swaptest.seed=$seed swaptest.memcg=1" --status 5 \
  --expect-order "Adding 98300k swap on /dev/nvme0n1\." \
  --expect-order "Memory cgroup out of memory: Killed process [0-9]+ \(swapcheck\)" \
  --expect-order "^swapcheck: fill ok 48 MiB" \
  --expect-order "^memcg: group allowed to swap: swap peak [0-9]+ KiB" \
  --expect-order "Memory cgroup out of memory: Killed process [0-9]+ \(swapcheck\)" \
  --expect-order "^memcg: memory.reclaim 10M: memory.current [0-9]+ KiB before, [0-9]+ KiB after$" \
  --expect-order "^memcg: vazad pageout: resident [0-9]+ KiB before, [0-9]+ KiB after" \
  --expect-order "^memcg: summary: [1-9][0-9]* passed, 0 failed$" \
  --reject "FAIL|Oops|BUG:|WARNING|QID [0-9]+ timeout" \
  "$image" -- -m 128M -smp 2 -initrd "$initrd" \
  -drive file="$disk",if=none,id=d0,format=raw -device nvme,serial=swap0,drive=d0 "$@"
