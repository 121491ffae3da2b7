#!/bin/sh
# /init of the zid4 workload boot (fs/zid4/tests/work-boot.sh): for each
# image the host attached (nvme0n1 at 1 KiB blocks, nvme0n2 at 4 KiB with
# multiple-mount protection, both with case folding),
# mount it read-write, run zid4-workload, write a file and remount
# read-only before any sync (its data must be on the disk), read-write
# again and back, print the manifest of w/ ("work: nvme0nN manifest
# HASH"; many/ holds the 20,000 small files, or 20 times the
# zid4_files= of the kernel command line) and the statfs figures ("work: nvme0nN df B,F,A,C,D"),
# and unmount. The host checks each image and compares. The third image
# (nvme0n3) has user, group and project quotas, mounted with their limits
# enforced: zid4-quota first drives quotactl, users over their limits and
# a project, then the same workload runs; the host also checks the usage
# its quota files record; it is also given quota file names, which its
# quota feature makes the mount ignore. The fourth (nvme0n4) has fast
# commits: how many the workload's fsyncs made ("work: nvme0n4 fast
# commits N"). The fifth (nvme0n5) has no quota feature but quota files
# in its root, named at mount: refused without a format, then turned on
# by path, charged, carried through a remount read-only and back and
# through an unmount (zid4-quota jquota); the host checks those files.
tag=work
. /lib/test.sh
mkdir -p /mnt
jq=usrjquota=aquota.user,grpjquota=aquota.group
for n in 1 2 3 4 5; do
	dev=/dev/nvme0n$n
	if [ $n = 5 ]; then
		if mount -t zid4 -o $jq $dev /mnt 2>/dev/null; then
			bad "$dev: quota file names without a format were taken"
			umount /mnt
		else
			ok
		fi
		if ! out=$(mount -t zid4 -o $jq,jqfmt=vfsv1 $dev /mnt 2>&1); then
			bad "$dev: mount: $out"
			continue
		fi
		check "$dev options" "jqfmt=vfsv1,$jq" \
			"$(awk '$2 == "/mnt" { print $4 }' /proc/mounts | grep -o 'jqfmt=.*')"
		if zid4-quota jquota $dev /mnt on; then ok; else bad "$dev: quota files on"; fi
		if mount -o remount,ro /mnt && mount -o remount,rw /mnt; then ok; else bad "$dev: remount"; fi
		if zid4-quota jquota $dev /mnt kept; then ok; else bad "$dev: quota after remount"; fi
		if umount /mnt && mount -t zid4 -o $jq,jqfmt=vfsv1 $dev /mnt; then ok; else bad "$dev: mount again"; fi
		if zid4-quota jquota $dev /mnt fresh; then ok; else bad "$dev: quota after a new mount"; fi
		if umount /mnt; then ok; else bad "$dev: umount"; fi
		continue
	fi
	# nvme0n2 asks for quotas it has no quota files for.
	opts=rw
	[ $n = 2 ] && opts=usrquota
	[ $n = 3 ] && opts=usrquota,grpquota,prjquota,usrjquota=aquota.user,jqfmt=vfsv1
	if ! out=$(mount -t zid4 -o $opts $dev /mnt 2>&1); then
		bad "$dev: mount: $out"
		continue
	fi
	# nvme0n2 has multiple-mount protection: its update thread runs while
	# it is mounted read-write.
	if [ $n = 2 ]; then
		check "$dev kmmpd" kmmpd-nvme0n2 "$(cat /proc/[0-9]*/comm 2>/dev/null | grep '^kmmpd-')"
	fi
	if [ $n = 3 ]; then
		if zid4-quota $dev /mnt; then ok; else bad "$dev: quota"; fi
	fi
	mkdir -p /mnt/w /mnt/many
	# nvme0n1 and nvme0n2 fold case, nvme0n1 with a strict encoding.
	cf=
	[ $n = 1 ] && cf=strict
	[ $n = 2 ] && cf=relaxed
	if ZID4_FILES=${zid4_files-} ZID4_CASEFOLD=$cf zid4-workload /mnt/w /mnt/many nvme0n$n; then ok; else bad "$dev: workload"; fi
	if [ $n = 4 ]; then
		echo "work: nvme0n4 fast commits $(sed -n 's/^\([0-9]*\) commits$/\1/p' /proc/fs/zid4/nvme0n4/fc_info)"
	fi
	# Dirty data written by the switch to read-only.
	head -c 300000 /mnt/w/mapped >/mnt/w/dirty
	cat /mnt/many/d01/f0299 /mnt/many/d02/f0042 >>/mnt/w/dirty
	if mount -o remount,ro /mnt; then ok; else bad "$dev: remount ro"; fi
	check "$dev read-only" ro "$(awk '$2 == "/mnt" { split($4, o, ","); print o[1] }' /proc/mounts)"
	if echo x >/mnt/w/refused 2>/dev/null; then bad "$dev: a read-only mount took a write"; else ok; fi
	if mount -o remount,rw /mnt && echo again >/mnt/w/again; then ok; else bad "$dev: remount rw"; fi
	if mount -o remount,ro /mnt; then ok; else bad "$dev: remount ro again"; fi
	echo "work: nvme0n$n manifest $(sh /bin/zid4-manifest.sh /mnt/w | sha256sum | cut -d' ' -f1)"
	echo "work: nvme0n$n df $(stat -f -c '%b,%f,%a,%c,%d' /mnt)"
	if umount /mnt; then ok; else bad "$dev: umount"; fi
done
summary
stty -echo
poweroff -f
