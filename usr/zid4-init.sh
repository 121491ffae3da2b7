#!/bin/sh
# /init of the zid4 mount boot (fs/zid4/tests/mount-boot.sh). The host
# gave controller nvme0 namespaces of zid4 images and says on the command
# line what each one is, as zid4test.N=KIND:ARG (N the namespace):
#   tree:HASH      a tree image: mounted read-only, the manifest of t/
#                  (zid4-manifest.sh) must hash to HASH, the names in big/
#                  to zid4test.big=HASH and their stat lines to
#                  zid4test.bigstat=HASH, its statfs
#                  figures must be those in zid4test.N.df=B,F,A,C,D
#                  (blocks, free, available, files, free files; B may be -)
#   recover:HASH   an image with a committed transaction in its journal:
#                  the read-only mount replays it, then as tree for /
#   lazy:HASH      an image with unzeroed inode tables: mounted read-write,
#                  waits for zid4lazyinit to finish; f05 and f07
#                  must hash to HASH
#   bad:TEXT       a damaged image: the mount must fail with error TEXT
#   badname:TEXT   a damaged root directory: the mount succeeds, looking
#                  up "striped" in it fails with error TEXT
# Prints "zid4: summary: N passed, M failed".
tag=zid4
. /lib/test.sh
mkdir -p /mnt

# The figures of a mounted tree against the host's.
tree() {
	dev=$1 want=$2 df=$3 top=$4
	got=$(sh /bin/zid4-manifest.sh $top | sha256sum)
	got=${got%% *}
	if [ "$got" = "$want" ]; then
		ok
	else
		bad "$dev: manifest hash $got, want $want"
		sh /bin/zid4-manifest.sh $top | sed "s|^|zid4: $dev: |" | head -n 200
	fi
	if [ -d /mnt/big ]; then
		got=$(cd /mnt/big && find . | LC_ALL=C sort | sha256sum)
		check "$dev big/ names" "$big" "${got%% *}"
		check "$dev big/ entries" 10000 "$(ls /mnt/big | wc -l)"
		got=$(cd /mnt/big && stat -c '%n %s %b %h %a %u %g %Y' * | sha256sum)
		check "$dev big/ stat" "$bigstat" "${got%% *}"
	fi
	figures=$(stat -f -c '%b,%f,%a,%c,%d' /mnt)
	case $df in
	-,*) figures="-,${figures#*,}" ;;
	esac
	check "$dev statfs" "$df" "$figures"
	check "$dev type" ef53 "$(stat -f -c %t /mnt)"
	df /mnt | sed "s|^|zid4: $dev: df: |"
	name=${dev#/dev/}
	check "$dev options" "ro" "$(head -n 1 /proc/fs/zid4/$name/options)"
	if [ -d /sys/fs/zid4/$name ]; then ok; else bad "$dev: no /sys/fs/zid4/$name"; fi
	grep " /mnt " /proc/mounts | sed "s|^|zid4: mounts: |"
}

big=$(sed -n 's/.*zid4test\.big=\([^ ]*\).*/\1/p' /proc/cmdline)
bigstat=$(sed -n 's/.*zid4test\.bigstat=\([^ ]*\).*/\1/p' /proc/cmdline)
for a in $(cat /proc/cmdline); do
	case $a in
	zid4test.*.df=* | zid4test.big=* | zid4test.bigstat=*) ;;
	zid4test.*=*)
		n=${a#zid4test.}
		n=${n%%=*}
		spec=${a#*=}
		kind=${spec%%:*}
		arg=${spec#*:}
		dev=/dev/nvme0n$n
		df=$(sed -n "s/.*zid4test\.$n\.df=\([^ ]*\).*/\1/p" /proc/cmdline)
		case $kind in
		tree | recover)
			if out=$(mount -t zid4 -o ro $dev /mnt 2>&1); then
				ok
				if [ $kind = tree ]; then top=/mnt/t; else top=/mnt; fi
				tree $dev $arg "$df" $top
				if umount /mnt; then ok; else bad "$dev: umount"; fi
				if [ -d /sys/fs/zid4/nvme0n$n ]; then bad "$dev: sysfs left after umount"; else ok; fi
				name=${dev#/dev/}
				# A writable request mounts read-write, with the
				# journal's thread running while it is mounted.
				if out=$(mount -t zid4 $dev /mnt 2>&1); then
					check "$dev writable request" rw "$(awk '$2 == "/mnt" { split($4, o, ","); print o[1] }' /proc/mounts)"
					check "$dev options rw" "rw" "$(head -n 1 /proc/fs/zid4/$name/options)"
					if cat /proc/[0-9]*/comm 2>/dev/null | grep -qx "zov2/$name-8"; then ok; else bad "$dev: no zov2/$name-8 thread"; fi
					if umount /mnt; then ok; else bad "$dev: rw umount"; fi
				else
					bad "$dev: writable mount request: $out"
				fi
			else
				bad "$dev: mount: $out"
			fi
			;;
		badname)
			if out=$(mount -t zid4 -o ro $dev /mnt 2>&1); then
				ok
				if out=$(stat /mnt/striped 2>&1); then
					bad "$dev: a name in a damaged directory found"
				else
					case $out in
					*"$arg"*) ok ;;
					*) bad "$dev: want '$arg', got '$out'" ;;
					esac
				fi
				if umount /mnt; then ok; else bad "$dev: umount"; fi
			else
				bad "$dev: mount: $out"
			fi
			;;
		lazy)
			# Inode tables left unzeroed: a writable mount zeroes them in
			# the background; the thread ends when the last table is done
			# (the host then checks every group is flagged zeroed).
			if out=$(mount -t zid4 -o init_itable=1 $dev /mnt 2>&1); then
				ok
				i=0
				while cat /proc/[0-9]*/comm 2>/dev/null | grep -qx zid4lazyinit && [ $i -lt 600 ]; do
					sleep 0.2
					i=$((i + 1))
				done
				if [ $i -lt 600 ]; then ok; else bad "$dev: zid4lazyinit still running"; fi
				check "$dev lazy tree" "$arg" "$(cat /mnt/f05 /mnt/f07 | sha256sum | cut -d' ' -f1)"
				if umount /mnt; then ok; else bad "$dev: umount"; fi
			else
				bad "$dev: lazy mount: $out"
			fi
			;;
		bad)
			if out=$(mount -t zid4 -o ro $dev /mnt 2>&1); then
				bad "$dev: a damaged image mounted"
				umount /mnt
			else
				case $out in
				*"$arg"*) ok ;;
				*) bad "$dev: want '$arg', got '$out'" ;;
				esac
			fi
			;;
		esac
		;;
	esac
done
summary
# The kernel stops as soon as init exits: let the console send what is
# still queued (setting the terminal waits for its output to drain).
stty -echo
