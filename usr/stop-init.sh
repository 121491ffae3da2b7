#!/bin/sh
# /init of the stop-test initramfs: stops the machine the way the kernel
# command line's "stop=" names, with busybox's forced reboot or poweroff.
export PATH=/bin
echo "stop-init: $stop"
case "$stop" in
reboot) reboot -f ;;
poweroff) poweroff -f ;;
halt) halt -f ;;
esac
echo "stop-init: still running after $stop"
