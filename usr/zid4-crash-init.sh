#!/bin/sh
# /init of the zid4 crash check (tools/zid4-crash.py). nvme0n1 holds the
# image; the command line says what to do:
#   zid4crash.mode=write   check the host's tree (t/ against tree.sha256),
#                          run the seeded writer's rounds in w/, unmount
#                          ("crash: UMOUNT START", "crash: UMOUNT DONE")
#   zid4crash.mode=verify  mount (recovering), check the tree, verify the
#                          rounds, unmount ("crash: VERIFY DONE")
# with zid4crash.seed=N and zid4crash.rounds=R (zid4crash.xattrs=0: the
# writer sets no attributes; zid4crash.stop=K: round K ends with fast
# commits only and the writer waits; zid4crash.opts=O: mount options;
# zid4crash.casefold=1: w/ folds case; zid4crash.names=N: the writer's
# round 2 makes N files).
# The host kills the first boot somewhere in it. With zid4crash.quota=1
# (an image with user, group and project quotas) w/ hands its group and
# project 7 down to what the writer makes, so that three owners' usage is
# in flight at the kill. With zid4crash.jquota=1 (user and group quota
# files in the image's root, named by zid4crash.opts) the write boot turns
# them on by path and w/ hands its group down.
tag=crash
. /lib/test.sh
arg() { sed -n "s/.*zid4crash\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
mode=$(arg mode) seed=$(arg seed) rounds=$(arg rounds) quota=$(arg quota) jquota=$(arg jquota)
[ "$(arg xattrs)" = 0 ] && export ZID4_CRASH_XATTRS=0
stop=$(arg stop) opts=$(arg opts)
[ -n "$stop" ] && export ZID4_CRASH_STOP=$stop
[ "$(arg casefold)" = 1 ] && export ZID4_CRASH_CASEFOLD=1
names=$(arg names)
[ -n "$names" ] && export ZID4_CRASH_NAMES=$names
mkdir -p /mnt
if out=$(mount -t zid4 ${opts:+-o $opts} /dev/nvme0n1 /mnt 2>&1); then
	if (cd /mnt/t && sha256sum -c -s ../tree.sha256); then
		echo "crash: TREE OK"
	else
		bad "the tree does not match its manifest"
	fi
	case $mode in
	write)
		# Quota files come on before anything is made, so that all of it
		# is charged.
		if [ "$jquota" = 1 ]; then
			zid4-quota quotaon /dev/nvme0n1 /mnt || bad "quota files not on"
		fi
		mkdir -p /mnt/w
		if [ "$quota" = 1 ]; then
			chgrp 1000 /mnt/w && chmod 2775 /mnt/w && zid4-quota project /mnt/w 7 ||
				bad "w/ did not take its group and project"
		fi
		if [ "$jquota" = 1 ]; then
			chgrp 1000 /mnt/w && chmod 2775 /mnt/w || bad "w/ did not take its group"
		fi
		zid4-crash-writer write "$seed" "$rounds" /mnt/w || bad "writer exited $?"
		echo "crash: UMOUNT START"
		umount /mnt && echo "crash: UMOUNT DONE"
		;;
	verify)
		zid4-crash-writer verify "$seed" /mnt/w || bad "verify exited $?"
		umount /mnt || bad "umount"
		echo "crash: VERIFY DONE"
		;;
	esac
else
	bad "mount: $out"
fi
summary
# Let the console drain (setting the terminal waits for it), then power
# off: the host reads the end of the run from the summary.
stty -echo
poweroff -f
