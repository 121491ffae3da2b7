#!/bin/sh
# /init of the random generator's boot test: on a processor without a
# random instruction only credited entropy makes the generator ready. A
# blocking read of /dev/random runs the jitter generator until it is; the
# read must then return, the kernel must have said so once, and the count
# must stand at its cap.
export PATH=/bin
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
avail=/proc/sys/kernel/random/entropy_avail
echo "crng: $(cat $avail) bits credited at $(cut -d' ' -f1 /proc/uptime) s"
n=$(head -c 16 /dev/random | wc -c)
echo "crng: read $n bytes, $(cat $avail) bits credited, $(dmesg | grep -c 'random: crng init done') notice at $(cut -d' ' -f1 /proc/uptime) s"
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
