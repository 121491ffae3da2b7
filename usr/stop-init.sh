#!/bin/sh
# /init of the stop-test initramfs: stops the machine the way the kernel
# command line's "stop=" names, with busybox's forced reboot or poweroff.
export PATH=/bin
echo "stop-init: $stop"
# The kernel's last lines are written past the terminal's queue: let the
# console send this one first (setting the terminal waits for its output
# to drain).
stty -echo
case "$stop" in
reboot) reboot -f ;;
poweroff) poweroff -f ;;
halt) halt -f ;;
esac
echo "stop-init: still running after $stop"
