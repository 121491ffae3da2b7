#!/bin/sh
# /init of the IPE boot test: policies loaded at run time through
# securityfs. One signed by a key the image does not hold and one in
# clear are refused and create nothing; the one signed with the build's
# key loads inactive, and once active it refuses a program copied to a
# zid4 disk while the initramfs's programs still run; a newer version of
# it replaces it in place and stays active, and the active policy cannot
# be deleted. Prints "ipe: FAIL ..." for each failed check, then a summary.
tag=ipe
. /lib/test.sh
mount -t securityfs securityfs /sys/kernel/security
I=/sys/kernel/security/ipe
P=$I/policies/boot_only
# Writes FILE to TARGET in one write; prints "ok" or the error's text.
put() {
	if r=$(dd if="$1" of="$2" bs=64k 2>&1); then echo ok; else echo "$r" | sed -n 's/^dd: .*: //p' | head -n 1; fi
}
# Writes TEXT to TARGET in one write; prints "ok" or the error's text.
say() {
	printf %s "$1" > /tmp/say
	put /tmp/say "$2"
}
policies() { ls $I/policies | grep -c .; }
# Exit status of running a copy of busybox.
runs() { "$1" true 2>/dev/null; echo $?; }

check unsigned_refused "Bad message" "$(put /bin/boot_only.txt $I/new_policy)"
check untrusted_refused "Required key not available" "$(put /bin/boot_only-untrusted.p7s $I/new_policy)"
check none_loaded 0 "$(policies)"

check signed_loaded ok "$(put /bin/boot_only.p7s $I/new_policy)"
check one_loaded 1 "$(policies)"
check name boot_only "$(cat $P/name)"
check version 0.0.1 "$(cat $P/version)"
cmp -s $P/pkcs7 /bin/boot_only.p7s
check message_kept 0 $?
check text_kept "$(cat /bin/boot_only.txt)" "$(cat $P/policy)"
check loaded_inactive 0 "$(cat $P/active)"
check same_name_refused "File exists" "$(put /bin/boot_only.p7s $I/new_policy)"

# The disk's namespace may still be on its way.
n=0
while [ ! -b /dev/nvme0n1 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
mkdir -p /mnt
mount -t zid4 /dev/nvme0n1 /mnt
check mounted 0 $?
cp /bin/busybox /mnt/busybox
check runs_before 0 "$(runs /mnt/busybox)"
check activated ok "$(say 1 $P/active)"
check active 1 "$(cat $P/active)"
# The shell's "permission denied" status.
check zid4_refused 126 "$(runs /mnt/busybox)"
check initramfs_runs 0 "$(runs /bin/busybox)"
check enforce_off ok "$(say 0 $I/enforce)"
check permissive_runs 0 "$(runs /mnt/busybox)"
check enforce_on ok "$(say 1 $I/enforce)"

check update_same_version "Stale file handle" "$(put /bin/boot_only.p7s $P/update)"
check updated ok "$(put /bin/boot_only-0.0.2.p7s $P/update)"
check new_version 0.0.2 "$(cat $P/version)"
check still_active 1 "$(cat $P/active)"
check still_refused 126 "$(runs /mnt/busybox)"
check active_kept "Operation not permitted" "$(say 1 $P/delete)"
check still_one 1 "$(policies)"
umount /mnt
summary
