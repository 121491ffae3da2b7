#!/usr/bin/env bash
# nvme-boot.sh QEMU-TEST IMAGE INITRD BUILD-DIR NAME MACHINE SMP [QEMU ARGS...]
#
# One NVMe boot: makes two sparse disk images in BUILD-DIR (a 32 MiB one
# with a GPT made by sgdisk, partition 1 from sector 2048 for 16 MiB and
# partition 2 of 8 MiB after it for swap, and a 16 MiB one for the 4 KiB-block namespace), boots IMAGE with INITRD
# (usr/nvme-init.sh) on controller nvme0 with both namespaces and the
# extra QEMU arguments, then checks in the image files every byte the
# guest wrote, and deletes the images. Exits non-zero on any failure.
# NVME_WRITES=0 in the environment boots without the pattern writes;
# NVME_CTRLS=2 tells the guest that a second controller shares the
# namespaces (multipath), NVME_CMB=1 that nvme0 has a memory buffer,
# NVME_SINGLE=1 that a third controller has a namespace of its own.
# NVME_TIMEOUT sets the boot's time limit in seconds (180).
set -eu
qemu_test=$1 image=$2 initrd=$3 dir=$4 name=$5 machine=$6 smp=$7
shift 7
here=$(dirname "$0")
d0=$dir/$name-0.img
d1=$dir/$name-1.img
trap 'rm -f "$d0" "$d1"' EXIT
rm -f "$d0" "$d1"
truncate -s 32M "$d0"
truncate -s 16M "$d1"
sgdisk -o -n 1:2048:+16M -t 1:8300 -n 2:0:+8M -t 2:8200 "$d0" >/dev/null
seed=$((RANDOM * 32768 + RANDOM + 1))
writes=${NVME_WRITES:-1}
wexpect=()
if [ "$writes" = 1 ]; then
  wexpect=(--expect-order "^nvmeio: /dev/nvme0n1p1 ok [1-9][0-9]* bytes"
    --expect-order "^nvmeio: /dev/nvme0n2 ok [1-9][0-9]* bytes")
fi
"$qemu_test" --machine "$machine" --timeout ${NVME_TIMEOUT:-180} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check nvmetest.seed=$seed nvmetest.write=$writes nvmetest.ctrls=${NVME_CTRLS:-1} nvmetest.cmb=${NVME_CMB:-0} nvmetest.single=${NVME_SINGLE:-0}" --status 5 \
  --expect-order "nvme nvme[0-9]+: pci function 0000:00:0[0-9a-f].0$" \
  --expect-order "default/read/poll queues$" \
  "${wexpect[@]}" \
  --expect-order "^nvme: summary: [1-9][0-9]* passed, 0 failed$" \
  --reject "FAIL|Oops|BUG:|WARNING|QID [0-9]+ timeout" \
  "$image" -- -smp "$smp" -initrd "$initrd" \
  -drive file="$d0",if=none,id=d0,format=raw -drive file="$d1",if=none,id=d1,format=raw \
  "$@"
[ "$writes" = 1 ] || exit 0
python3 "$here/nvme_image_check.py" "$d0" $((2048 * 512)) $((16 << 20)) $seed 300 65536 512
python3 "$here/nvme_image_check.py" "$d1" 0 $((16 << 20)) $((seed + 1)) 300 65536 4096
