#!/usr/bin/env bash
# Boots an image under QEMU on this terminal (make run).
#
#   qemu-run.sh [--qemu PROG] [--machine q35|pc] [--smp N] [--mem SIZE]
#               [--append TEXT] [--initrd FILE] [--disk IMG]... IMAGE
#               [-- QEMU ARGS...]
#
# An empty --initrd boots without one. Each --disk attaches a raw disk
# image as the next namespace of one NVMe controller: the first is
# /dev/nvme0n1, the second /dev/nvme0n2, and so on; the guest writes to
# the file itself. Exits 0 when the machine stopped itself: a clean stop
# through isa-debug-exit, a power-off or a restart (QEMU runs with
# -no-reboot), or Ctrl-A x; 2 when the kernel panicked; 128 + N when QEMU
# was stopped or killed by signal N; and QEMU's own status, with its
# message, when QEMU failed (a bad option, a file it cannot load).
#
# isa-debug-exit ends QEMU with status (code << 1) | 1: a clean stop
# (code 0) gives 1 and a panic (code 2) 5. QEMU's own errors give 1 as
# well; they are told apart by the "qemu-system-x86_64: " line QEMU prints
# for them (warnings say "warning:"). A signal that asks QEMU to end
# (SIGTERM, SIGINT, SIGHUP) makes it print "terminating on signal N" and
# exit 0; SIGKILL leaves the shell's 128 + N.
#
# -display none with the serial port and monitor on stdio: unlike
# -nographic it keeps the firmware from resetting the terminal and turning
# line wrap off; Ctrl-A x still leaves, Ctrl-A c reaches the monitor.
set -u

qemu=qemu-system-x86_64
machine=q35
smp=1
mem=512M
append="console=ttyS0 earlyprintk=serial"
initrd=""
disks=()
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --qemu) qemu=$2; shift 2 ;;
    --machine) machine=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --disk) disks+=("$2"); shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "qemu-run: unknown option $1" >&2; exit 2 ;;
    *) image=$1; shift ;;
  esac
done
[ -n "${image:-}" ] || { echo "qemu-run: no image" >&2; exit 2; }
[ -f "$image" ] || { echo "qemu-run: no image $image" >&2; exit 2; }
if [ -n "$initrd" ] && [ ! -f "$initrd" ]; then
  echo "qemu-run: no initramfs $initrd (INITRD= boots without one)" >&2
  exit 2
fi
# The image enters through its PVH entry on a 64-bit processor: the other
# machines QEMU offers either cannot start it or have none of the devices
# it drives.
case "$machine" in
  q35|pc) ;;
  *) echo "qemu-run: unknown machine \"$machine\": q35 or pc" >&2; exit 2 ;;
esac
disk_args=()
if [ ${#disks[@]} -gt 0 ]; then
  disk_args=(-device nvme,id=nvme0,serial=korvu0)
  n=0
  for d in "${disks[@]}"; do
    [ -f "$d" ] || { echo "qemu-run: no disk image $d" >&2; exit 2; }
    [ -w "$d" ] || { echo "qemu-run: the disk image $d is not writable" >&2; exit 2; }
    n=$((n + 1))
    disk_args+=(-drive "file=$d,if=none,id=disk$n,format=raw"
      -device "nvme-ns,bus=nvme0,drive=disk$n,nsid=$n")
    echo "qemu-run: $d is /dev/nvme0n$n" >&2
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
errors=$work/errors
args=(-M "$machine" -smp "$smp" -m "$mem" -display none -serial mon:stdio -nic none -no-reboot
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$image" -append "$append")
[ -n "$initrd" ] && args+=(-initrd "$initrd")
args+=("${disk_args[@]}")
# QEMU's messages still reach the terminal; a copy tells its errors apart.
mkfifo "$work/stderr"
tee "$errors" <"$work/stderr" >&2 &
tee_pid=$!
"$qemu" "${args[@]}" "${extra[@]}" 2>"$work/stderr"
status=$?
# The copy is complete once tee has ended.
wait "$tee_pid"

name=$(basename "$qemu")
signal=$(sed -n "s/^$name: terminating on signal \([0-9]*\).*/\1/p" "$errors" | head -n 1)
if [ -n "$signal" ]; then
  echo "qemu-run: QEMU was stopped by signal $signal ($(kill -l "$signal" 2>/dev/null || echo unknown))$(sed -n "s/^$name: terminating on signal [0-9]* \(from pid [0-9]*\).*/, \1/p" "$errors" | head -n 1)" >&2
  exit $((128 + signal))
fi
if grep -v ': warning: ' "$errors" | grep -q "^$name: "; then
  echo "qemu-run: QEMU failed (status $status): $(grep -v ': warning: ' "$errors" | grep -m1 "^$name: ")" >&2
  [ "$status" -ne 0 ] || status=1
  exit "$status"
fi
case "$status" in
  0|1) exit 0 ;;
  5) echo "qemu-run: the kernel panicked" >&2; exit 2 ;;
  *)
    if [ "$status" -gt 128 ]; then
      echo "qemu-run: QEMU was killed by signal $((status - 128)) ($(kill -l $((status - 128)) 2>/dev/null || echo unknown))" >&2
    else
      echo "qemu-run: QEMU exited with status $status" >&2
    fi
    exit "$status" ;;
esac
