#!/bin/sh
# /init of the interactive system: mounts the pseudo file systems and keeps
# a shell on the console. `setsid cttyhack` gives the shell the console's
# real terminal as its controlling terminal, so ^C, ^Z and job control
# work; /dev/console itself never becomes one. The shell runs in a child:
# that child is not a group leader, so setsid needs no fork and this loop
# waits for the shell itself.
export PATH=/bin
export HOME=/root
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t devtmpfs devtmpfs /dev 2>/dev/null
[ -e /dev/null ] || mknod -m 666 /dev/null c 1 3
[ -e /dev/zero ] || mknod -m 666 /dev/zero c 1 5
[ -e /dev/tty ] || mknod -m 666 /dev/tty c 5 0
[ -e /dev/ttyS0 ] || mknod -m 620 /dev/ttyS0 c 4 64
cd /root
while :; do
	echo "Korvu shell on $(cat /sys/class/tty/console/active 2>/dev/null || echo console); exit starts a new one."
	setsid cttyhack sh -l
done
