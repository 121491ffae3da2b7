#!/bin/sh
# /init of the path-profile module's boot ("avermor=1 security=avermor"):
# profiles compiled by pp-policy (/bin/*.bin) are loaded through
# /sys/kernel/security/avermor/.load; a confined copy of busybox's cat
# reads what its profile allows and is refused /etc/shadow, then, its
# profile replaced by one in complain mode, reads it with the denial
# logged; a confined shell is refused /etc/shadow, has its profile
# replaced while it waits on a pipe and then reads it; an exec moves it
# into cat's profile, its file limit capped by its profile; a confined
# chown needs its capability rule; removing a profile leaves its tasks
# unconfined; a signal rule refuses signalling an unconfined task, and
# reading another task's environment needs the capability to trace; a
# profile naming only datagram sockets refuses a TCP one and one granting
# only creation refuses a connect; a shell enters
# a hat and leaves it with its token (a second entry and a forked child
# keep the saved label), and dies on a wrong one; mount
# rules allow tmpfs on one directory and refuse it on another; a
# namespace's profile leaves the root's tasks alone and goes with its
# namespace; a complain-mode exec moves into a learning profile; a shell
# stacks a profile, changes to one now or at its next exec; path
# operations and hard links follow their rules; an exec into another
# profile closes the descriptors it may not use; pivot_root follows its
# rule; io_uring follows its rules; the policy tree shows namespaces and profiles as directories.
# Prints "avermor: FAIL ..." for each failed check, then a summary.
tag=avermor
. /lib/test.sh
A=/sys/kernel/security/avermor
P=/bin
# Writes FILE to TARGET in one write; prints "ok" or the error's text.
put() {
	if r=$(dd if="$1" of="$2" bs=1M 2>&1); then echo ok; else echo "$r" | sed -n 's/^dd: .*: //p' | head -n 1; fi
}

mount -t securityfs securityfs /sys/kernel/security
check fs_files ".load .remove .replace policy profiles" "$(ls -A $A | tr '\n' ' ' | sed 's/ $//')"
check attr_unconfined "unconfined" "$(cat /proc/self/attr/current)"
mkdir -p /confined /usr/share
echo hello >/usr/share/greeting
echo secret >/etc/shadow
cp /bin/busybox /confined/cat
cp /bin/busybox /confined/sh

check load_cat ok "$(put $P/cat.bin $A/.load)"
check profiles_cat "/confined/cat (enforce)" "$(cat $A/profiles)"
check load_again "File exists" "$(put $P/cat.bin $A/.load)"
check allowed_read hello "$(/confined/cat /usr/share/greeting)"
# A name longer than the checks' small buffer is named in a full one.
long=/usr/share/$(printf 'd%.0s' $(seq 1 120))/$(printf 'e%.0s' $(seq 1 120))/$(printf 'f%.0s' $(seq 1 120))
mkdir -p $long
echo long >$long/file
check long_name long "$(/confined/cat $long/file)"
check refused_read "cat: can't open '/etc/shadow': Permission denied" "$(/confined/cat /etc/shadow 2>&1)"
check confined_attr "/confined/cat (enforce)" "$(/confined/cat /proc/self/attr/current)"
# Reading another task's environment is a ptrace read: without ptrace
# rules the profile needs the capability, except for the task itself.
check ptrace_refused "cat: can't open '/proc/1/environ': Permission denied" "$(/confined/cat /proc/1/environ 2>&1)"
check ptrace_self 0 "$(/confined/cat /proc/self/environ >/dev/null; echo $?)"

check replace_complain ok "$(put $P/cat-complain.bin $A/.replace)"
check profiles_complain "/confined/cat (complain)" "$(cat $A/profiles)"
check complain_read secret "$(/confined/cat /etc/shadow 2>&1)"

# A shell confined while it runs: refused, its profile replaced, allowed.
check load_sh ok "$(put $P/sh.bin $A/.load)"
mkfifo /fifo
/confined/sh -c 'if read l </etc/shadow; then echo "first $l"; else echo "first refused"; fi
read go </fifo
if read l </etc/shadow; then echo "second $l"; else echo "second refused"; fi
/confined/cat /proc/self/attr/current
ulimit -H -n
ulimit -n 32 && ulimit -H -n
if kill -0 1; then echo "kill init allowed"; else echo "kill init refused"; fi
if kill -0 $$; then echo "kill self allowed"; else echo "kill self refused"; fi' >/tmp/sh.out 2>/dev/null &
child=$!
n=0
while [ "$(head -n 1 /tmp/sh.out)" = "" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
check replace_running ok "$(put $P/sh-shadow.bin $A/.replace)"
echo go >/fifo
wait $child
check running_first "first refused" "$(sed -n 1p /tmp/sh.out)"
check running_second "second secret" "$(sed -n 2p /tmp/sh.out)"
check exec_transition "/confined/cat (complain)" "$(sed -n 3p /tmp/sh.out)"
check rlimit_capped 64 "$(sed -n 4p /tmp/sh.out)"
check rlimit_lowered 32 "$(sed -n 5p /tmp/sh.out)"
check signal_unconfined "kill init refused" "$(sed -n 6p /tmp/sh.out)"
check signal_confined "kill self allowed" "$(sed -n 7p /tmp/sh.out)"

# Capabilities: chown needs the profile's capability rule.
cp /bin/busybox /confined/chown
echo f >/tmp/owned
check load_chown ok "$(put $P/chown.bin $A/.load)"
check chown_refused "chown: /tmp/owned: Operation not permitted" "$(/confined/chown 1 /tmp/owned 2>&1)"
check replace_chown ok "$(put $P/chown-cap.bin $A/.replace)"
check chown_allowed "0 1" "$( (/confined/chown 1 /tmp/owned 2>&1; echo $?; stat -c %u /tmp/owned) | tr '\n' ' ' | sed 's/ $//')"

# Network: a profile naming only inet dgram sockets cannot make a TCP one.
cp /bin/busybox /confined/nc
check load_nc ok "$(put $P/nc.bin $A/.load)"
check tcp_refused "nc: socket: Permission denied" "$(/confined/nc 127.0.0.1 9 </dev/null 2>&1)"
# A profile with that rule lets the udp program make and connect a
# datagram socket.
cp /bin/udp /confined/udp
ifconfig lo 127.0.0.1 up
check load_udp ok "$(put $P/udp.bin $A/.load)"
check udp_connected connected "$(/confined/udp)"
# A socket made under a profile that grants only creation cannot be
# connected.
check replace_udp_create ok "$(put $P/udp-create.bin $A/.replace)"
check udp_connect_refused "connect: Permission denied" "$(/confined/udp)"

# Hats: entered and left with one token; a wrong token kills the task.
mkdir -p /hats
cp /bin/busybox /hats/sh
check load_hsh ok "$(put $P/hsh.bin $A/.load)"
check hat_moves "outside refused|entered|/hats/sh//hat (enforce)|hat secret|returned|/hats/sh (enforce)" \
	"$(/hats/sh -c 'if read l </etc/shadow; then echo "outside $l"; else echo "outside refused"; fi
printf "changehat 1a2b^hat" >/proc/self/attr/current && echo entered
read a </proc/self/attr/current; echo "$a"
if read l </etc/shadow; then echo "hat $l"; else echo "hat refused"; fi
printf "changehat 1a2b^" >/proc/self/attr/current && echo returned
read a </proc/self/attr/current; echo "$a"' 2>/dev/null | tr '\n' '|' | sed 's/|$//')"
# A second entry with the token keeps the label saved by the first; a
# forked child carries the hat state; returning outside a hat does nothing.
check hat_twice "/hats/sh (enforce)" "$(/hats/sh -c 'printf "changehat 1a2b^hat" >/proc/self/attr/current
printf "changehat 1a2b^hat" >/proc/self/attr/current
printf "changehat 1a2b^" >/proc/self/attr/current; read a </proc/self/attr/current; echo "$a"' 2>&1)"
check hat_child_returns "/hats/sh (enforce)" "$(/hats/sh -c 'printf "changehat 77^hat" >/proc/self/attr/current
(printf "changehat 77^" >/proc/self/attr/current; read a </proc/self/attr/current; echo "$a")' 2>&1)"
check hat_return_outside "0 /hats/sh (enforce)" "$(/hats/sh -c 'printf "changehat 5^" >/proc/self/attr/current; echo $?; read a </proc/self/attr/current; echo "$a"' 2>&1 | tr '\n' ' ' | sed 's/ $//')"
check hat_unknown "no such hat" "$(/hats/sh -c 'printf "changehat 1a2b^nohat" >/proc/self/attr/current || echo "no such hat"' 2>/dev/null)"
check hat_wrong_token 137 "$(/hats/sh -c 'printf "changehat 1^hat" >/proc/self/attr/current
printf "changehat 2^" >/proc/self/attr/current; echo survived' >/dev/null 2>&1; echo $?)"

# Mounts: tmpfs may go on /mnt/ok only.
cp /bin/busybox /confined/mount
mkdir -p /mnt/ok /mnt/no
check load_mount ok "$(put $P/mount.bin $A/.load)"
check mount_allowed 0 "$(/confined/mount -t tmpfs tmpfs /mnt/ok 2>&1; echo $?)"
check mount_refused "mount: mounting tmpfs on /mnt/no failed: Permission denied" "$(/confined/mount -t tmpfs tmpfs /mnt/no 2>&1)"
check mounted "tmpfs /mnt/ok" "$(grep -o 'tmpfs /mnt/[a-z]*' /proc/mounts | grep mnt | tr '\n' ' ' | sed 's/ $//')"
check propagation_refused refused "$(/confined/mount --make-private /mnt/ok 2>/dev/null || echo refused)"
check propagation_unconfined 0 "$(mount --make-private /mnt/ok; echo $?)"
check umount_unconfined 0 "$(umount /mnt/ok; echo $?)"

check remove_cat ok "$(printf /confined/cat >/tmp/name; put /tmp/name $A/.remove)"
check profiles_removed "/confined/chown (enforce) /confined/mount (enforce) /confined/nc (enforce) /confined/sh (enforce) /confined/udp (enforce) /hats/sh (enforce) /hats/sh//hat (enforce)" "$(sort $A/profiles | tr '\n' ' ' | sed 's/ $//')"
check removed_unconfined "unconfined" "$(/confined/cat /proc/self/attr/current)"
check remove_unknown "No such file or directory" "$(put /tmp/name $A/.remove)"

# Complain mode: an exec the profile does not allow runs in a learning
# profile below it, named after the program.
cp /bin/busybox /confined/ash
check load_learn ok "$(put $P/learn.bin $A/.load)"
check learning_exec "/confined/ash//null-/bin/busybox (complain)" "$(/confined/ash -c '/bin/busybox cat /proc/self/attr/current' 2>&1)"
check learning_listed "/confined/ash//null-/bin/busybox (complain)" "$(grep null- $A/profiles)"

# Profile changes through /proc/self/attr: an unconfined shell stacks
# mount's profile on its label and is confined by it, changes to it, or
# has it applied at its next exec; a confined shell without a
# change_profile rule is refused.
check stack_label "/confined/mount//&unconfined (enforce)" "$(sh -c 'printf "stack /confined/mount" >/proc/self/attr/current && read a </proc/self/attr/current && echo "$a"' 2>&1)"
check stack_confines "refused" "$(sh -c 'printf "stack /confined/mount" >/proc/self/attr/current; if read l </etc/shadow; then echo "$l"; else echo refused; fi' 2>/dev/null)"
check change_profile "/confined/mount (enforce)" "$(sh -c 'printf "changeprofile /confined/mount" >/proc/self/attr/current && read a </proc/self/attr/current && echo "$a"' 2>&1)"
check change_onexec "/confined/mount (enforce)|unconfined|/confined/mount (enforce)" "$(sh -c 'printf "exec /confined/mount" >/proc/self/attr/exec && read e </proc/self/attr/exec && read c </proc/self/attr/current && echo "$e|$c" && exec /bin/busybox cat /proc/self/attr/current' 2>&1 | tr '\n' '|' | sed 's/|$//')"
check change_refused "refused" "$(/hats/sh -c 'printf "changeprofile /confined/mount" >/proc/self/attr/current 2>/dev/null || echo refused' 2>/dev/null)"

# The module's sysctls are read and set by the policy administrator
# only: a task confined without mac_admin cannot even read them.
check sysctls "1 0 0" "$(cat /proc/sys/kernel/unprivileged_userns_avermor_policy /proc/sys/kernel/avermor_display_secid_mode /proc/sys/kernel/avermor_restrict_unprivileged_unconfined | tr '\n' ' ' | sed 's/ $//')"
check sysctl_set 1 "$(echo 1 >/proc/sys/kernel/avermor_display_secid_mode; cat /proc/sys/kernel/avermor_display_secid_mode; echo 0 >/proc/sys/kernel/avermor_display_secid_mode)"
check sysctl_confined "refused" "$(sh -c 'printf "stack /confined/mount" >/proc/self/attr/current; read v </proc/sys/kernel/avermor_display_secid_mode || echo refused' 2>/dev/null)"

# A namespace's profiles confine only its own tasks; removing the
# namespace takes its profiles with it.
check load_ns ok "$(put $P/ns.bin $A/.load)"
check profiles_ns ":inner:/confined/cat (enforce)" "$(grep inner $A/profiles)"
check ns_dir "inner confined.cat" "$(ls $A/policy/namespaces | tr '\n' ' '; ls $A/policy/namespaces/inner/profiles | sed 's/\.[0-9]*$//')"
check ns_not_outside "unconfined" "$(/confined/cat /proc/self/attr/current)"
check remove_ns ok "$(printf :inner: >/tmp/name; put /tmp/name $A/.remove)"
check ns_removed "" "$(grep inner $A/profiles; ls $A/policy/namespaces)"
check remove_ns_again "No such file or directory" "$(put /tmp/name $A/.remove)"

# Path operations: creating, removing, renaming and changing modes only
# below /tmp/files; a hard link needs a rule for the pair, and one to
# /tmp/secret may not grant more than /tmp/secret.
for a in ln mkdir rm mv chmod; do cp /bin/busybox /confined/$a; done
mkdir -p /tmp/files
echo t >/tmp/files/t1
echo x >/tmp/files/x
echo a >/tmp/files/a
echo k >/tmp/keep
echo s >/tmp/secret
check load_files ok "$(put $P/files.bin $A/.load)"
check mkdir_allowed 0 "$(/confined/mkdir /tmp/files/d 2>&1; echo $?)"
check mkdir_refused "mkdir: can't create directory '/tmp/nodir': Permission denied" "$(/confined/mkdir /tmp/nodir 2>&1)"
check unlink_allowed "0 gone" "$( (/confined/rm /tmp/files/x 2>&1; echo $?; [ -e /tmp/files/x ] || echo gone) | tr '\n' ' ' | sed 's/ $//')"
check unlink_refused "1 kept" "$( (/confined/rm -f /tmp/keep 2>/dev/null; echo $?; [ -e /tmp/keep ] && echo kept) | tr '\n' ' ' | sed 's/ $//')"
check rename_allowed "0 b" "$( (/confined/mv /tmp/files/a /tmp/files/b 2>&1; echo $?; ls /tmp/files | grep -x b) | tr '\n' ' ' | sed 's/ $//')"
check rename_refused "1 b" "$( (/confined/mv /tmp/files/b /tmp/moved 2>/dev/null; echo $?; ls /tmp/files | grep -x b) | tr '\n' ' ' | sed 's/ $//')"
check chmod_allowed "0 600" "$( (/confined/chmod 600 /tmp/files/b 2>&1; echo $?; stat -c %a /tmp/files/b) | tr '\n' ' ' | sed 's/ $//')"
check chmod_refused "1 644" "$( (/confined/chmod 600 /tmp/keep 2>/dev/null; echo $?; stat -c %a /tmp/keep) | tr '\n' ' ' | sed 's/ $//')"
check link_allowed "0 t" "$( (/confined/ln /tmp/files/t1 /tmp/files/l1 2>&1; echo $?; cat /tmp/files/l1) | tr '\n' ' ' | sed 's/ $//')"
check link_target_restricted "ln: /tmp/files/l2: Permission denied" "$(/confined/ln /tmp/files/t1 /tmp/files/l2 2>&1)"
check link_not_subset "ln: /tmp/files/l3: Permission denied" "$(/confined/ln /tmp/secret /tmp/files/l3 2>&1)"
check link_unnamed "ln: /tmp/files/l4: Permission denied" "$(/confined/ln /tmp/files/t1 /tmp/files/l4 2>&1)"

# Inherited descriptors: at an exec into another profile a descriptor
# the new profile may not use as opened is closed; others stay.
mkdir -p /inherit
cp /bin/busybox /inherit/sh
cp /bin/busybox /inherit/cat
: >/tmp/inherit
check load_inherit ok "$(put $P/inherit.bin $A/.load)"
check inherit_closed "cat: can't open '/proc/self/fdinfo/3': No such file or directory" "$(/inherit/sh -c 'exec 3>/tmp/inherit; exec /inherit/cat /proc/self/fdinfo/3' 2>&1)"
check inherit_kept "flags" "$(/inherit/sh -c 'exec 4</proc/version; exec /inherit/cat /proc/self/fdinfo/4' 2>&1 | grep -o '^flags')"
check inherit_attr "/inherit/cat (enforce)" "$(/inherit/sh -c 'exec /inherit/cat /proc/self/attr/current' 2>&1)"

# pivot_root: the rule names the new root and where the old one goes.
# The initramfs root cannot be pivoted, so an allowed call reaches the
# file system's own refusal (Invalid argument) and a refused one stops
# at the profile (Permission denied).
cp /bin/busybox /confined/pivot_root
mkdir -p /newroot
mount -t tmpfs tmpfs /newroot
mkdir -p /newroot/old /newroot/other
check load_pivot ok "$(put $P/pivot.bin $A/.load)"
check pivot_allowed "Invalid argument" "$(/confined/pivot_root /newroot /newroot/old 2>&1 | sed 's/.*: //')"
check pivot_refused "Permission denied" "$(/confined/pivot_root /newroot /newroot/other 2>&1 | sed 's/.*: //')"
check pivot_unconfined "Invalid argument" "$(pivot_root /newroot /newroot/other 2>&1 | sed 's/.*: //')"
umount /newroot

# io_uring: a polling thread needs the profile's sqpoll rule once the
# profile has io_uring rules at all.
cp /bin/uring /confined/uring
check uring_unconfined ok "$(/bin/uring)"
check load_uring ok "$(put $P/uring.bin $A/.load)"
check uring_sqpoll_refused "Permission denied" "$(/confined/uring)"
check replace_uring ok "$(put $P/uring-sqpoll.bin $A/.replace)"
check uring_sqpoll_allowed ok "$(/confined/uring)"

# The self-attribute calls: the task's label, no saved or pending one,
# changes set through them, and attributes the module does not keep.
check self_current unconfined "$(/bin/selfattr get current)"
check self_prev ENOENT "$(/bin/selfattr get prev)"
check self_other EOPNOTSUPP "$(/bin/selfattr get fscreate)"
check self_set_exec "ok|/confined/mount (enforce)" "$(/bin/selfattr set exec "exec /confined/mount" get exec | tr '\n' '|' | sed 's/|$//')"
check self_set_current "ok|/confined/mount (enforce)" "$(/bin/selfattr set current "changeprofile /confined/mount" get current | tr '\n' '|' | sed 's/|$//')"
check self_set_bad "Invalid argument" "$(/bin/selfattr set current "fly away")"
check self_after_exec "/confined/mount (enforce)" "$(sh -c 'printf "exec /confined/mount" >/proc/self/attr/exec; exec /bin/selfattr get current')"

# The policy tree: "policy" leads to the caller's namespace directory,
# with a directory per profile (children below it) and per namespace;
# mkdir and rmdir in "namespaces" make and remove namespaces.
T=$A/policy
check policy_link "avermorfs:[N]" "$(readlink $T | sed 's/[0-9][0-9]*]$/N]/')"
check policy_root ".load .remove .replace namespaces profiles raw_data revision" "$(ls -A $T | tr '\n' ' ' | sed 's/ $//')"
d=$(ls $T/profiles | grep '^confined\.chown\.')
check profile_dir "confined.chown.N" "$(echo "$d" | sed 's/[0-9][0-9]*$/N/')"
check profile_files "attach mode name raw_abi raw_data raw_sha256 sha256" "$(ls $T/profiles/$d | tr '\n' ' ' | sed 's/ $//')"
check profile_name "/confined/chown enforce /confined/chown" "$(cat $T/profiles/$d/name $T/profiles/$d/mode $T/profiles/$d/attach | tr '\n' ' ' | sed 's/ $//')"
check profile_hash 64 "$(tr -d '\n' <$T/profiles/$d/sha256 | wc -c)"
check raw_link "../../raw_data/N/abi" "$(readlink $T/profiles/$d/raw_abi | sed 's|/[0-9][0-9]*/|/N/|')"
r=$(readlink $T/profiles/$d/raw_data | sed 's|^../../||; s|/raw_data$||')
check raw_files "abi compressed_size raw_data revision sha256" "$(ls $T/$r | tr '\n' ' ' | sed 's/ $//')"
check raw_stream same "$(cmp $T/profiles/$d/raw_data $P/chown-cap.bin && echo same)"
check raw_sizes "yes v9" "$( ([ "$(cat $T/$r/compressed_size)" = "$(wc -c <$P/chown-cap.bin)" ] && echo yes; cat $T/$r/abi) | tr '\n' ' ' | sed 's/ $//')"
check raw_child_link "../../../../raw_data/N/abi" "$(readlink $T/profiles/hats.sh.*/profiles/hat.*/raw_abi | sed 's|/[0-9][0-9]*/|/N/|')"
check raw_confined "Permission denied" "$(/inherit/cat $T/profiles/$d/raw_data 2>&1 | sed 's/.*: //')"
check profile_xattach "/confined/{ln,mkdir,rm,mv,chmod}" "$(cat $T/profiles/files.*/attach)"
check hat_dir "hat" "$(cat $T/profiles/hats.sh.*/profiles/hat.*/name)"
check load_cat_again ok "$(put $P/cat.bin $A/.load)"
c=$(ls $T/profiles | grep '^confined\.cat\.')
exec 5<$T/profiles/$c/mode
r1=$(head -n 1 $T/revision)
check replace_cat_complain ok "$(put $P/cat-complain.bin $A/.replace)"
r2=$(head -n 1 $T/revision)
check mode_newest complain "$(cat <&5)"
exec 5<&-
check revision_raised yes "$([ "$r2" -gt "$r1" ] && echo yes)"
check same_dir "$c" "$(ls $T/profiles | grep '^confined\.cat\.')"
check remove_cat_again ok "$(printf /confined/cat >/tmp/name; put /tmp/name $A/.remove)"
check dir_removed "" "$(ls $T/profiles | grep '^confined\.cat\.')"
check load_space ok "$(put $P/space.bin $A/.load)"
check dir_mangled "usr.bin.my_prog.N" "$(ls $T/profiles | grep '^usr\.' | sed 's/[0-9][0-9]*$/N/')"
check dir_numbered yes "$(n1=$(ls $T/profiles | sed -n 's/^usr\.bin\.my_prog\.//p'); n0=$(ls $T/profiles | sed -n 's/^confined\.chown\.//p'); [ "$n1" -gt "$n0" ] && echo yes)"
check ns_mkdir "0 .load .remove .replace namespaces profiles raw_data revision" "$( (mkdir $T/namespaces/foo; echo $?; ls -A $T/namespaces/foo) | tr '\n' ' ' | sed 's/ $//')"
check ns_mkdir_listed "foo" "$(cat $A/profiles >/dev/null; ls $T/namespaces)"
check ns_rmdir "0 " "$( (rmdir $T/namespaces/foo; echo $?; ls $T/namespaces) | tr '\n' ' ')"
check ns_rmdir_unknown "No such file or directory" "$(rmdir $T/namespaces/bar 2>&1 | sed 's/.*: //')"
check ns_mkdir_confined "Permission denied" "$(/confined/mkdir $T/namespaces/x 2>&1 | sed 's/.*: //')"
summary
