#!/usr/bin/env bash
# Boots an image under QEMU on this terminal (make run).
#
#   qemu-run.sh [--qemu PROG] [--machine M] [--smp N] [--mem SIZE]
#               [--append TEXT] [--initrd FILE] IMAGE [-- QEMU ARGS...]
#
# An empty --initrd boots without one. Exits 0 when the machine stopped
# itself: a clean stop through isa-debug-exit, a power-off or a restart
# (QEMU runs with -no-reboot), or Ctrl-A x; 2 when the kernel panicked;
# and QEMU's own status, with its message, when QEMU failed (a bad option,
# a file it cannot load).
#
# isa-debug-exit ends QEMU with status (code << 1) | 1: a clean stop
# (code 0) gives 1 and a panic (code 2) 5. QEMU's own errors give 1 as
# well; they are told apart by the "qemu-system-x86_64: " line QEMU prints
# for them (warnings say "warning:").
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
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --qemu) qemu=$2; shift 2 ;;
    --machine) machine=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
errors=$work/errors
args=(-M "$machine" -smp "$smp" -m "$mem" -display none -serial mon:stdio -nic none -no-reboot
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$image" -append "$append")
[ -n "$initrd" ] && args+=(-initrd "$initrd")
# QEMU's messages still reach the terminal; a copy tells its errors apart.
mkfifo "$work/stderr"
tee "$errors" <"$work/stderr" >&2 &
tee_pid=$!
"$qemu" "${args[@]}" "${extra[@]}" 2>"$work/stderr"
status=$?
# The copy is complete once tee has ended.
wait "$tee_pid"

if grep -v ': warning: ' "$errors" | grep -q "^$(basename "$qemu"): "; then
  echo "qemu-run: QEMU failed (status $status)" >&2
  [ "$status" -ne 0 ] || status=1
  exit "$status"
fi
case "$status" in
  0|1) exit 0 ;;
  5) echo "qemu-run: the kernel panicked" >&2; exit 2 ;;
  *) echo "qemu-run: QEMU exited with status $status" >&2; exit "$status" ;;
esac
