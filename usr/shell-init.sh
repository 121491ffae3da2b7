#!/bin/sh
# Start-up of the interactive system (/etc/init.d/rcS, run once by init
# before the shell): the pseudo file systems, the device nodes the shell
# needs, pseudo-terminals in /dev/pts, and the loopback interface up, so
# that `ping localhost` and `wget http://localhost/` reach this machine.
export PATH=/bin
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t devtmpfs devtmpfs /dev 2>/dev/null
[ -e /dev/null ] || mknod -m 666 /dev/null c 1 3
[ -e /dev/zero ] || mknod -m 666 /dev/zero c 1 5
[ -e /dev/tty ] || mknod -m 666 /dev/tty c 5 0
[ -e /dev/ttyS0 ] || mknod -m 620 /dev/ttyS0 c 4 64
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
ip link set lo up
