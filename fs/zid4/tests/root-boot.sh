#!/usr/bin/env bash
# root-boot.sh QEMU-TEST IMAGE ACCEPT-CPIO ZID4-IMAGE BUILD-DIR
#
# A zid4 root: the acceptance system (usr/accept-init.sh with busybox) is
# unpacked from its initramfs into a tree, with its hog user already in
# /etc/passwd (the run cannot add it to a read-only root), made into a
# 4 KiB-block image with zid4-image and booted without an initramfs as
# root=/dev/nvme0n1 ro; the acceptance session must pass from it. Exits
# non-zero on any failure.
set -eu
qemu_test=$1 image=$2 cpio=$3 tool=$4 dir=$5
name=boot.zid4.root
work=$dir/$name.d
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work/tree" "$dir/qemu-logs"
(cd "$work/tree" && cpio -id --quiet <"$cpio")
echo 'hog:x:1000:1000:hog:/tmp:/bin/sh' >>"$work/tree/etc/passwd"
echo 'hog:x:1000:' >>"$work/tree/etc/group"
"$tool" make "$work/root.img" 32M -b 4096 -d "$work/tree" >/dev/null

"$qemu_test" --timeout ${ZID4_TIMEOUT:-300} --log "$dir/qemu-logs/$name.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check watchdog_thresh=60 root=/dev/nvme0n1 ro rootwait init=/init" \
  --status 5 \
  --expect-order "ZID4-fs \(nvme0n1\): mounted filesystem [0-9a-f-]{36} ro with ordered data mode. Quota mode: none.$" \
  --expect-order "VFS: Mounted root \(zid4 filesystem\) readonly on device 259:[0-9]+.$" \
  --expect-order "Run /init as init process$" \
  --expect-order "^accept: summary: [1-9][0-9]* passed, 0 failed$" \
  --expect-order "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$" \
  --reject "FAIL|Oops|BUG:|WARNING|ZID4-fs error" \
  "$image" -- -smp 2 \
  -drive file="$work/root.img",if=none,id=r0,format=raw -device nvme,id=c0,serial=zr,drive=r0

# A read-only root is left as it was made.
"$tool" check "$work/root.img"
