#!/bin/sh
# /init of the type-enforcement module's policy-file-system boot
# ("security=sekorvu", permissive): the state files before and after a
# policy compiled by te-policy (/bin/fs.pol, from usr/sekorvu/fs.te) is
# loaded through "load"; a refused load that leaves the policy in force;
# the policy read back and loaded again; booleans, classes, the
# computation files, the status page and the netlink notices; and the
# refusals of a confined domain (by the policy, when enforcing) and of an
# unprivileged user (by the files' modes). Prints "sekorvu: FAIL ..." for
# each failed check, then a summary.
tag=sekorvu
. /lib/test.sh
F=/sys/fs/sekorvu
INIT=system_u:system_r:init_t
CONF=system_u:system_r:confined_t
SEC=system_u:object_r:security_t
FILE=system_u:object_r:file_t
# Writes FILE to TARGET in one write; prints "ok" or the error's text.
put() {
	if r=$(dd if="$1" of="$2" bs=1M 2>&1); then echo ok; else echo "$r" | sed -n 's/^dd: .*: //p' | head -n 1; fi
}
# The error text of reading FILE, or "ok".
readerr() {
	if r=$(cat "$1" 2>&1 >/dev/null); then echo ok; else echo "$r" | sed -n 's/^cat: .*: //p' | head -n 1; fi
}
lastbyte() { tail -c 1 "$1" | od -An -tx1 | tr -d ' '; }
# The count of kernel-log lines matching PATTERN once there is one, or 0
# after 10 s: the audit daemon thread prints a denial after the call that
# was denied has returned.
logged() {
	i=0
	while [ "$(dmesg | grep -c "$1")" = 0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
	dmesg | grep -c "$1"
}

# The default order places the "bpf" module before this one; the process
# attributes below must still be this module's.
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
check order_bpf_first yes "$(sed -n 's/.*bpf.*sekorvu.*/yes/p' /sys/kernel/security/hvk)"
check mountpoint 0 "$(test -d $F; echo $?)"
mount -t sekorvufs sekorvufs $F
check mounted 0 $?

# Before any policy.
check enforce_boot 0 "$(cat $F/enforce)"
check mls_before 0 "$(cat $F/mls)"
check reject_before 0 "$(cat $F/reject_unknown)"
check deny_before 1 "$(cat $F/deny_unknown)"
check policyvers 33 "$(cat $F/policyvers)"
check cap_before 0 "$(cat $F/policy_capabilities/open_perms)"
check sidtab_before "Invalid argument" "$(readerr $F/ss/sidtab_hash_stats)"
check policy_before "open=EINVAL" "open=$(sefs policy | sed -n 's/^open //p')"
check no_booleans "" "$(ls $F/booleans; ls $F/class)"
check load_ino "0x3 600" "$(sefs stat $F/load)"
check cap_ino "0x8000001 444" "$(sefs stat $F/policy_capabilities/open_perms)"
check null_ino "0x17 666" "$(sefs stat $F/null)"
check null_dev "1, 3" "$(ls -l $F/null | sed -n 's/.* \(1, *3\) .*/\1/p' | tr -s ' ')"
check status_fresh "version=1 sequence=0 enforcing=0 policyload=0 deny_unknown=1 read=20/0 offset=EIO two=EIO write=EPERM" \
	"$(sefs status)"

# Loads: an empty write and a text file are refused and load nothing.
check load_empty EINVAL "$(sefs empty $F/load)"
check load_text "Invalid argument" "$(put /bin/fs.te $F/load)"
check still_none 0 "$(cat $F/policy_capabilities/open_perms)"
check loaded ok "$(put /bin/fs.pol $F/load)"
check current "$INIT" "$(cat /proc/self/attr/current | tr -d '\0')"
check deny_after 0 "$(cat $F/deny_unknown)"
check cap_after 1 "$(cat $F/policy_capabilities/open_perms)"
check cap_other 0 "$(cat $F/policy_capabilities/network_peer_controls)"
check booleans "confined_compute spare" "$(ls $F/booleans | tr '\n' ' ' | sed 's/ $//')"
check bool_dir_ino "0x16 555" "$(sefs stat $F/booleans)"
check class_dir_ino "0x1f 555" "$(sefs stat $F/class)"
check bool_ino "0x2000001 644" "$(sefs stat $F/booleans/spare)"
check bool_off "0 0" "$(cat $F/booleans/confined_compute)"
check bool_on "1 1" "$(cat $F/booleans/spare)"
check class_index 3 "$(cat $F/class/file/index)"
check class_perms "1 2 3" "$(for p in create relabelfrom relabelto; do cat $F/class/file/perms/$p; echo; done | tr '\n' ' ' | sed 's/ $//')"
check perm_ino "0x4000064 444" "$(sefs stat $F/class/file/perms/create)"
check initcon "$SEC" "$(cat $F/initial_contexts/security | tr -d '\0')"
check initcon_nul 00 "$(lastbyte $F/initial_contexts/devnull)"
check sidtab_after entries: "$(cut -d' ' -f1 $F/ss/sidtab_hash_stats | head -n 1)"
check hash_stats entries: "$(cut -d' ' -f1 $F/avc/hash_stats | head -n 1)"
check cache_stats_head "lookups hits misses allocations reclaims frees" "$(head -n 1 $F/avc/cache_stats)"
check cache_stats_lines "$(grep -c ^processor /proc/cpuinfo)" "$(tail -n +2 $F/avc/cache_stats | grep -c .)"
check cache_stats_hits "" "$(tail -n +2 $F/avc/cache_stats | awk '$2 != $1 - $3')"
check threshold_set 4 "$(sefs write $F/avc/cache_threshold 1024)"
check threshold 1024 "$(cat $F/avc/cache_threshold)"
check status_loaded "version=1 sequence=2 enforcing=0 policyload=1 deny_unknown=0 read=20/0 offset=EIO two=EIO write=EPERM" \
	"$(sefs status)"

# A refused load leaves the policy and its directories in force.
check load_bad "Invalid argument" "$(put /bin/fs.te $F/load)"
check bool_kept "1 1" "$(cat $F/booleans/spare)"
check class_kept 3 "$(cat $F/class/file/index)"

# The policy read back: one opener, no shared writable mapping, and the
# image loads again with the same directory numbers.
check policy_file "second=EBUSY size=ok shared_write=EACCES mapped_same=1 reopen=ok" "$(sefs policy)"
cat $F/policy > /tmp/back.pol
check reloaded ok "$(put /tmp/back.pol $F/load)"
check bool_dir_again "0x16 555" "$(sefs stat $F/booleans)"
check class_dir_again "0x1f 555" "$(sefs stat $F/class)"

# Computation files.
check access "1fff ffffffff 0 ffffffff 2 0 EBUSY" "$(sefs trans $F/access "$INIT $SEC 1")"
check create "system_u:object_r:made_t| EBUSY" "$(sefs trans $F/create "$INIT $FILE 3")"
check create_named "system_u:object_r:made_t| EBUSY" "$(sefs trans $F/create "$INIT $FILE 3 a+b%2Fc")"
check create_bad_escape EINVAL "$(sefs trans $F/create "$INIT $FILE 3 a%G1")"
check create_unknown EINVAL "$(sefs trans $F/create "$INIT nobody_u:object_r:file_t 3")"
check context "$FILE| EBUSY" "$(sefs trans $F/context "$FILE")"
check relabel "$FILE| EBUSY" "$(sefs trans $F/relabel "$INIT $FILE 3")"
check member "$FILE| EBUSY" "$(sefs trans $F/member "$INIT $FILE 3")"
check access_short EINVAL "$(sefs trans $F/access "$INIT $SEC")"
check request_limit EFBIG "$(sefs request $F/access 4088)"
check request_largest EINVAL "$(sefs request $F/access 4087)"
check user "2|$INIT|$CONF| EBUSY" "$(sefs trans $F/user "$INIT system_u")"
check user_none "0| EBUSY" "$(sefs trans $F/user "$INIT idle_u")"
check user_unknown EINVAL "$(sefs trans $F/user "$INIT nobody_u")"
check validatetrans 76 "$(sefs write $F/validatetrans "$FILE $FILE 3 $INIT")"

# Booleans: pending values, then a commit.
check bool_pending 1 "$(sefs write $F/booleans/spare 0)"
check bool_pending_read "1 0" "$(cat $F/booleans/spare)"
check commit_zero 1 "$(sefs write $F/commit_pending_bools 0)"
check bool_unchanged "1 0" "$(cat $F/booleans/spare)"
check commit_notice "bytes=20 len=20 type=0x11 value=3" "$(sefs notice $F/commit_pending_bools 1)"
check bool_committed "0 0" "$(cat $F/booleans/spare)"
check bool_bad EINVAL "$(sefs write $F/booleans/spare x)"
# A boolean file of a replaced policy that lacks the boolean is stale.
check stale "before=0 0 load=ok read=EINVAL write=EINVAL" "$(sefs stale $F/booleans/spare /bin/fs2.pol)"
check stale_gone "confined_compute" "$(ls $F/booleans)"
check stale_reload ok "$(put /bin/fs.pol $F/load)"
check stale_back "1 1" "$(cat $F/booleans/spare)"

# Permissive: a confined domain's denied write succeeds and is logged so.
check permissive_denied 1 "$(sefs as $CONF write $F/checkreqprot 0)"
check permissive_logged 1 "$(logged 'avc:  denied  { setcheckreqprot }.*permissive=1')"

# Enforcing.
check enforce_notice "bytes=20 len=20 type=0x10 value=1" "$(sefs notice $F/enforce 1)"
check enforce_on 1 "$(cat $F/enforce)"
check enforce_same 1 "$(sefs write $F/enforce 7)"
check enforce_text EINVAL "$(sefs write $F/enforce abc)"
check enforce_big ENOMEM "$(sefs big $F/enforce)"
check enforce_offset EINVAL "$(sefs write $F/enforce 0 1)"
check status_enforcing "version=1 sequence=12 enforcing=1 policyload=5 deny_unknown=0 read=20/0 offset=EIO two=EIO write=EPERM" \
	"$(sefs status)"
check confined_enforce EACCES "$(sefs as $CONF write $F/enforce 0)"
check confined_logged 1 "$(logged 'avc:  denied  { setenforce }.*permissive=0')"
check confined_load EACCES "$(sefs as $CONF write $F/load x)"
check confined_context EACCES "$(sefs as $CONF trans $F/context "$FILE")"
check confined_bool EACCES "$(sefs as $CONF write $F/booleans/spare 1)"
check confined_access EACCES "$(sefs as $CONF trans $F/access "$CONF $SEC 1")"
# A boolean flip changes the decision at once.
check flip 1 "$(sefs write $F/booleans/confined_compute 1)"
check flip_commit 1 "$(sefs write $F/commit_pending_bools 1)"
check confined_access_on "1 ffffffff 0 ffffffff 6 0 EBUSY" "$(sefs as $CONF trans $F/access "$CONF $SEC 1")"
check still_enforcing 1 "$(cat $F/enforce)"
# A BPF map opened again by id needs map_read and map_write on its label.
check bpf_map "own=ok other=EACCES" "$(sefs bpfmap $CONF)"
# Another task: init_t may signal it, trace it and read its label;
# confined_t may do none of these.
sleep 60 &
PEER=$!
check init_kill ok "$(sefs kill $PEER)"
check confined_kill EACCES "$(sefs as $CONF kill $PEER)"
check init_ptrace ok "$(sefs ptrace $PEER)"
check confined_ptrace EACCES "$(sefs as $CONF ptrace $PEER)"
check init_getcon "$INIT" "$(sefs getcon_of $PEER | tr -d '\0')"
check confined_getcon EACCES "$(sefs as $CONF getcon_of $PEER)"
kill $PEER
# Sockets carry their maker's label: init_t may connect to its own, and
# both ends read the other's label; confined_t may not connect to it.
mkdir -p /mnt/rl
mount -t tmpfs -o size=1m tmpfs /mnt/rl
check unix_own "connect=ok peer=$INIT server=$INIT" "$(sefs connect /mnt/rl/sock - | tr -d '\0')"
check unix_confined "connect=EACCES server=none" "$(sefs connect /mnt/rl/sock $CONF)"
# A file made in a file_t directory takes the transition's type; it may
# be relabelled only where relabelfrom and relabelto allow.
echo x > /mnt/rl/made
check trans_root "$FILE" "$(sefs getcon /mnt/rl)"
check trans_made system_u:object_r:made_t "$(sefs getcon /mnt/rl/made)"
check relabel_to_file ok "$(sefs setcon /mnt/rl/made $FILE)"
check relabelled "$FILE" "$(sefs getcon /mnt/rl/made)"
check relabel_back EACCES "$(sefs setcon /mnt/rl/made system_u:object_r:made_t)"
check relabel_kept "$FILE" "$(sefs getcon /mnt/rl/made)"
# The program the exec below runs by type transition.
cp /bin/sefs /mnt/rl/conf
check relabel_exec ok "$(sefs setcon /mnt/rl/conf system_u:object_r:confexec_t)"
# An unprivileged user is refused by the files' modes.
check user_enforce EACCES "$(sefs uid 1000 write $F/enforce 0)"
check user_load EACCES "$(sefs uid 1000 write $F/load x)"
check user_reads 1 "$(sefs uid 1000 write /dev/null x)"
check permissive_notice "bytes=20 len=20 type=0x10 value=0" "$(sefs notice $F/enforce 0)"

# Context mounts: every file of the mount gets the context, listed in
# the mount's options; options conflict, and a remount may only repeat them.
MADE=system_u:object_r:made_t
mkdir -p /mnt/ctx /mnt/bad /mnt/disk
mount -t tmpfs -o size=1m,context=$MADE tmpfs /mnt/ctx
check ctx_mounted 0 $?
echo x > /mnt/ctx/file
mkdir /mnt/ctx/dir
check ctx_root "$MADE" "$(sefs getcon /mnt/ctx)"
check ctx_file "$MADE" "$(sefs getcon /mnt/ctx/file)"
check ctx_dir "$MADE" "$(sefs getcon /mnt/ctx/dir)"
check ctx_listed 1 "$(grep ' /mnt/ctx ' /proc/mounts | grep -c "context=$MADE")"
# Prints "ok" or "refused" for a mount command.
mnt() { if mount "$@" 2>/dev/null; then echo ok; else echo refused; fi; }
check ctx_both refused "$(mnt -t tmpfs -o context=$MADE,defcontext=$MADE tmpfs /mnt/bad)"
check ctx_twice refused "$(mnt -t tmpfs -o context=$MADE,context=$MADE tmpfs /mnt/bad)"
check ctx_unknown refused "$(mnt -t tmpfs -o context=nobody_u:object_r:made_t tmpfs /mnt/bad)"
check ctx_remount_same ok "$(mnt -o remount,context=$MADE /mnt/ctx)"
check ctx_remount_other refused "$(mnt -o remount,context=$FILE /mnt/ctx)"
check ctx_kept "$MADE" "$(sefs getcon /mnt/ctx/file)"
# A zid4 disk mounted with "context=" shows its files with it.
n=0
while [ ! -b /dev/nvme0n1 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
mount -t zid4 -o ro,context=$MADE /dev/nvme0n1 /mnt/disk
check disk_mounted 0 $?
check disk_root "$MADE" "$(sefs getcon /mnt/disk)"
check disk_files "" "$(for f in $(find /mnt/disk | head -n 20); do c=$(sefs getcon $f); [ "$c" = "$MADE" ] || echo "$f $c"; done)"
umount /mnt/disk

# An exec into confined_t, which may not use the kernel's descriptors:
# the console comes to read and write the null node (inode 0x17, device
# 1,3); the shell's own descriptor stays. Permissive, both stay.
check exec_enforce 1 "$(sefs write $F/enforce 1)"
sefs execas $CONF /mnt/ctx/fdout 3</bin/fs.te
check exec_console "fd1=0x17:1,3" "$(cut -d' ' -f1 /mnt/ctx/fdout)"
check exec_kept 0 "$(grep -c 'fd3=0x17:' /mnt/ctx/fdout)"
check exec_domain "current=$CONF" "$(cut -d' ' -f3 /mnt/ctx/fdout | tr -d '\0')"
# A program of type confexec_t runs in confined_t by the type transition.
/mnt/rl/conf fdcheck /mnt/ctx/trans_out
check exec_transition "current=$CONF" "$(cut -d' ' -f3 /mnt/ctx/trans_out | tr -d '\0')"
check exec_permissive 1 "$(sefs write $F/enforce 0)"
sefs execas $CONF /mnt/ctx/fdout2 3</bin/fs.te
check exec_console_kept 0 "$(grep -c 'fd1=0x17:' /mnt/ctx/fdout2)"

# Accepted and ignored: "disable" logged once, "checkreqprot" each time.
check disable 1 "$(sefs write $F/disable 1)"
check disable_again 1 "$(sefs write $F/disable 1)"
check disable_logged 1 "$(dmesg | grep -c 'wrote to disable. This is no longer supported')"
check checkreqprot_set 1 "$(sefs write $F/checkreqprot 1)"
check checkreqprot_kept 0 "$(cat $F/checkreqprot)"
check checkreqprot_logged 1 "$(dmesg | grep -c 'set checkreqprot to 1. This is no longer supported')"
summary
