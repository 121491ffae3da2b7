#!/bin/sh
# /init of the module loader's boot test: the test modules loaded and
# unloaded with busybox's insmod, lsmod and rmmod and with finit_module,
# their parameters, holders and taints in /sys/module and /proc/modules,
# the refusals of malformed modules, a module request running the helper
# program, and modules_disabled. Prints "modules: FAIL ..." for each
# failed check, then a summary.
tag=modules
. /lib/test.sh
M=/lib/modules/$(uname -r)
# The compressed copy is loaded by hand: depmod sees only the plain files.
mkdir -p /xz && mv $M/modtest_a.ko.xz /xz/
# Whether the kernel said it (busybox's insmod tries finit_module, then
# init_module: a refusal may be said twice).
said() { dmesg | grep -q "$1" && echo 1 || echo 0; }
# Whether the command failed.
failed() { [ "$1" != 0 ] && echo 1 || echo 0; }
# The error finit_module gave for a file, or "loaded".
finit_error() { r=$(finit "$1" 0) && echo loaded || echo "$r" | sed 's/.*: //'; }
# Signed copies of modtest_a: by the build's key, by a key the image does
# not hold, with a byte of its code changed, and with its message cut.
S=/lib/signed

# The boots with "module.sig_enforce=1" or "module_blacklist=" check only
# what those change.
case " $(cat /proc/cmdline) " in
*" module.sig_enforce=1 "*)
	insmod $M/modtest_a.ko 2>/dev/null
	check unsigned_refused 1 "$(failed $?)"
	check unsigned_named 1 "$(said 'Loading of unsigned module is rejected')"
	finit /xz/modtest_a.ko.xz 4 >/dev/null
	check unsigned_xz_refused 1 $?
	check none_loaded 0 "$(grep -c . /proc/modules)"
	check untrusted_refused "Key was rejected by service" "$(finit_error $S/modtest_a-untrusted.ko)"
	check untrusted_named 1 "$(said 'Loading of module with unavailable key is rejected')"
	check flipped_refused "Key was rejected by service" "$(finit_error $S/modtest_a-flipped.ko)"
	check truncated_refused "Bad message" "$(finit_error $S/modtest_a-truncated.ko)"
	check still_none 0 "$(grep -c . /proc/modules)"
	# Ignoring its version data makes a signed image unsigned.
	finit $S/modtest_a.ko 1 >/dev/null
	check mangled_refused 1 $?
	check signed_loads loaded "$(finit_error $S/modtest_a.ko)"
	check signed_untainted "" "$(cat /sys/module/modtest_a/taint)"
	rmmod modtest_a
	check signed_unloaded 0 $?
	summary
	sleep 1
	exit 0
	;;
*" module_blacklist=modtest_b,modtest_badver "*)
	insmod $M/modtest_a.ko
	check not_blacklisted 0 $?
	insmod $M/modtest_b.ko 2>/dev/null
	check blacklisted_refused 1 "$(failed $?)"
	check blacklisted_named 1 "$(said 'Module modtest_b is blacklisted')"
	insmod $M/modtest_badver.ko 2>/dev/null
	check second_blacklisted 1 "$(said 'Module modtest_badver is blacklisted')"
	check only_a "modtest_a" "$(sed -n 's/^\(modtest_[a-z]*\) .*/\1/p' /proc/modules)"
	summary
	sleep 1
	exit 0
	;;
esac

insmod $M/modtest_a.ko value=21 label=first
check insmod_a 0 $?
check proc_line "modtest_a" "$(sed -n 's/^\(modtest_a\) [0-9]* 0 - Live 0x[0-9a-f]*.*/\1/p' /proc/modules)"
check param_value 21 "$(cat /sys/module/modtest_a/parameters/value)"
check param_label first "$(cat /sys/module/modtest_a/parameters/label)"
echo 5 > /sys/module/modtest_a/parameters/value
check param_write 5 "$(cat /sys/module/modtest_a/parameters/value)"
check initstate live "$(cat /sys/module/modtest_a/initstate)"
check refcnt_unused 0 "$(cat /sys/module/modtest_a/refcnt)"
check coresize 1 "$([ "$(cat /sys/module/modtest_a/coresize)" -gt 0 ] && echo 1)"
check compression xz "$(cat /sys/module/compression)"
check version 1.0 "$(cat /sys/module/modtest_a/version)"
check taint E "$(cat /sys/module/modtest_a/taint)"
check lsmod modtest_a "$(lsmod | sed -n 's/^\(modtest_a\) .*/\1/p')"
check text_section 1 "$(grep -c '^0x' /sys/module/modtest_a/sections/.text)"
# A stack printed from module code names its functions and the module.
echo now > /sys/module/modtest_a/parameters/stack
check stack_names_module 1 "$(said 'modtest_a_stack+0x[0-9a-f]*/0x[0-9a-f]* \[modtest_a\]')"

insmod $M/modtest_b.ko
check insmod_b 0 $?
check b_used_a 1 "$(said 'modtest_b: modtest_a says 10')"
check holders modtest_b "$(ls /sys/module/modtest_a/holders)"
check refcnt_held 1 "$(cat /sys/module/modtest_a/refcnt)"
check users "modtest_b," "$(sed -n 's/^modtest_a [0-9]* [0-9]* \([^ ]*\) .*/\1/p' /proc/modules)"
rmmod modtest_a 2>/dev/null
check rmmod_held 1 "$(failed $?)"
check still_there 1 "$(grep -c '^modtest_a ' /proc/modules)"
rmmod modtest_b
check rmmod_b 0 $?
rmmod modtest_a
check rmmod_a 0 $?
check unloaded 0 "$(grep -c modtest /proc/modules)"
check sysfs_gone no "$([ -d /sys/module/modtest_a ] && echo yes || echo no)"

insmod $M/modtest_unresolved.ko 2>/dev/null
check unresolved_refused 1 "$(failed $?)"
check unresolved_named 1 "$(said 'modtest_unresolved: Unknown symbol modtest_missing_symbol (err -2)')"
insmod $M/modtest_badver.ko 2>/dev/null
check badver_refused 1 "$(failed $?)"
check badver_named 1 "$(said 'modtest_badver: disagrees about version of symbol _printk')"

# A live patch keeps its ELF data while loaded (its init says so) and
# taints the kernel.
insmod $M/modtest_klp.ko
check insmod_klp 0 $?
check klp_kept 1 "$(said 'modtest_klp: kept its ELF data')"
check klp_taint 1 "$(grep -c K /sys/module/modtest_klp/taint)"
rmmod modtest_klp
check rmmod_klp 0 $?

# A live patch replaces /proc/version's text while busy tasks run: the
# transition completes (each task moved at a safe point or after a look
# at its stack), the patch module cannot go while its patch is on, and
# disabling the patch brings the kernel's own text back.
L=/sys/kernel/livepatch/modtest_livepatch
# Waits up to 10 s while the file holds 1; prints what it holds then.
settle() { i=0; while [ "$(cat $1 2>/dev/null)" = 1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; cat $1 2>/dev/null; }
spin() { while :; do :; done; }
orig_version=$(cat /proc/version)
spin & s1=$!
spin & s2=$!
cat /dev/zero > /dev/null & s3=$!
insmod $M/modtest_livepatch.ko
check insmod_livepatch 0 $?
check lp_transition_done 0 "$(settle $L/transition)"
check lp_enabled 1 "$(cat $L/enabled)"
check lp_replace 0 "$(cat $L/replace)"
check lp_patched 1 "$(cat $L/vmkorvu/patched)"
check lp_func_dir yes "$([ -d $L/vmkorvu/version_proc_show,1 ] && echo yes || echo no)"
check lp_version "modtest_livepatch: version replaced" "$(cat /proc/version)"
check lp_complete 1 "$(said "'modtest_livepatch': patching complete")"
check lp_busy_alive 0 "$(kill -0 $s1 $s2 $s3; echo $?)"
rmmod modtest_livepatch 2>/dev/null
check lp_rmmod_refused 1 "$(failed $?)"
echo 1 > $L/enabled 2>/dev/null
check lp_enable_again_refused 1 "$(failed $?)"
echo 0 > $L/enabled
check lp_disable 0 $?
i=0; while [ -d $L ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
check lp_gone no "$([ -d $L ] && echo yes || echo no)"
check lp_unpatched 1 "$(said "'modtest_livepatch': unpatching complete")"
check lp_version_back "$orig_version" "$(cat /proc/version)"
kill $s1 $s2 $s3
wait $s1 $s2 $s3 2>/dev/null
rmmod modtest_livepatch
check lp_rmmod 0 $?

# A module's functions join the call-site table with it: a filter for
# the module written before it loads is kept (tracing nothing meanwhile),
# applied as the module comes, and traces the init's calls; the sites go
# with the module, and a filter naming the loaded module matches at once.
T=/sys/kernel/tracing
[ -e $T/trace ] || mount -t tracefs nodev $T
echo '*:mod:modtest_ftrace' > $T/set_ftrace_filter
check ft_cached '*:mod:modtest_ftrace' "$(cat $T/set_ftrace_filter)"
echo function > $T/current_tracer
check ft_traces_nothing 0 "$(wc -l < $T/enabled_functions)"
insmod $M/modtest_ftrace.ko calls=5
check ft_insmod 0 $?
check ft_listed "modtest_ftrace_work [modtest_ftrace]" "$(grep '^modtest_ftrace_work ' $T/available_filter_functions)"
check ft_filter_applied 1 "$(grep -c '^modtest_ftrace_other \[modtest_ftrace\]$' $T/set_ftrace_filter)"
check ft_no_cached_left 0 "$(grep -c ':mod:' $T/set_ftrace_filter)"
check ft_enabled 1 "$(grep -c '^modtest_ftrace_work \[modtest_ftrace\] (1)' $T/enabled_functions)"
check ft_traced 5 "$(grep -c ': modtest_ftrace_work \[modtest_ftrace\] <-' $T/trace)"
echo nop > $T/current_tracer
rmmod modtest_ftrace
check ft_rmmod 0 $?
check ft_sites_gone 0 "$(grep -c 'modtest_ftrace' $T/available_filter_functions)"
insmod $M/modtest_ftrace.ko
echo '*:mod:modtest_ftrace' > $T/set_ftrace_filter
check ft_loaded_match 1 "$(grep -c '^modtest_ftrace_work \[modtest_ftrace\]$' $T/set_ftrace_filter)"
echo 'nosuch:mod:modtest_ftrace' >> $T/set_ftrace_filter 2>/dev/null
check ft_loaded_nomatch 1 "$(failed $?)"
echo > $T/set_ftrace_filter
rmmod modtest_ftrace

# A module without the "intree" mark taints the kernel and itself as
# out-of-tree (and, unsigned, as such).
insmod $M/modtest_oot.ko
check insmod_oot 0 $?
check oot_named 1 "$(said 'modtest_oot: loading out-of-tree module taints kernel.')"
check oot_taint OE "$(cat /sys/module/modtest_oot/taint)"
check oot_proc "(OE)" "$(sed -n 's/^modtest_oot .* \((OE)\)$/\1/p' /proc/modules)"
check kernel_oot 1 "$(( ($(cat /proc/sys/kernel/tainted) >> 12) & 1 ))"
rmmod modtest_oot
check rmmod_oot 0 $?

finit /xz/modtest_a.ko.xz 4 value=3
check finit_xz 0 $?
check xz_value 3 "$(cat /sys/module/modtest_a/parameters/value)"
finit $M/modtest_a.ko 0 >/dev/null
check duplicate 'File exists' "$(finit $M/modtest_a.ko 0 | sed 's/.*: //')"
rmmod modtest_a
finit $M/modtest_a.ko 8 >/dev/null
check bad_flags 1 $?
# The same image from memory through init_module.
finit $M/modtest_a.ko init value=4
check init_module 0 $?
check init_value 4 "$(cat /sys/module/modtest_a/parameters/value)"
check init_duplicate 'File exists' "$(finit $M/modtest_a.ko init | sed 's/.*: //')"
rmmod modtest_a
check init_unloaded 0 $?

# A request for a module runs the helper with "-q -- NAME".
cat > /bin/fake-modprobe <<'SH'
#!/bin/sh
echo "$@" >> /tmp/modprobe-args
SH
chmod +x /bin/fake-modprobe
echo /bin/fake-modprobe > /proc/sys/kernel/modprobe
check modprobe_path /bin/fake-modprobe "$(cat /proc/sys/kernel/modprobe)"
mknod /tmp/nodev c 200 7
cat /tmp/nodev 2>/dev/null
check request_args "-q -- char-major-200-7" "$(head -n 1 /tmp/modprobe-args 2>/dev/null)"

# Debian's kmod: depmod over the modules, modinfo, and modprobe loading a
# module with what it depends on, by name and by alias, and removing it.
mkdir -p /usr/local/bin
for t in depmod modinfo modprobe; do ln -s /bin/kmod /usr/local/bin/$t; done
K=/usr/local/bin
# What the build would list: the modules in order, none built in.
(cd $M && ls *.ko) > $M/modules.order
: > $M/modules.builtin
: > $M/modules.builtin.modinfo
$K/depmod -a
check depmod 0 $?
check modules_dep "modtest_b.ko: modtest_a.ko" "$(grep '^modtest_b.ko:' $M/modules.dep)"
check modinfo_parm "value:a number the module reports" "$($K/modinfo -F parm $M/modtest_a.ko | head -n 1)"
check modinfo_depends modtest_a "$($K/modinfo -F depends $M/modtest_b.ko)"
$K/modprobe modtest_b
check modprobe_deps "modtest_a modtest_b" "$(sed -n 's/^\(modtest_[ab]\) .*/\1/p' /proc/modules | sort | tr '\n' ' ' | sed 's/ $//')"
$K/modprobe -r modtest_b
check modprobe_remove 0 "$(grep -c modtest /proc/modules)"
$K/modprobe korvu-modtest-alias
check modprobe_alias 1 "$(grep -c '^modtest_a ' /proc/modules)"
rmmod modtest_a
# The kernel's own request, through the default helper path.
mkdir -p /sbin
ln -s /bin/kmod /sbin/modprobe
echo /sbin/modprobe > /proc/sys/kernel/modprobe
cat /tmp/nodev 2>/dev/null
check request_loads 1 "$(grep -c '^modtest_a ' /proc/modules)"
rmmod modtest_a

# A driver of the tree as a module: a terminal asking for the null line
# discipline has the helper load n_null by its alias; unused again, the
# module unloads.
mkdir -p /dev/pts
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
[ -e /dev/ptmx ] || ln -s pts/ptmx /dev/ptmx
check ldisc_not_built_in 0 "$(grep -c '^n_null ' /proc/tty/ldiscs)"
check ldisc_set "ldisc: 27" "$(ldisc 27)"
check ldisc_module 1 "$(grep -c '^n_null ' /proc/modules)"
check ldisc_listed 1 "$(grep -c '^n_null  *27$' /proc/tty/ldiscs)"
rmmod n_null
check ldisc_unloaded 0 "$(grep -c '^n_null ' /proc/modules)"

# Signatures, not enforced here: the build's certificate is in the
# built-in keyring; a module it signed loads untainted, one signed by an
# unknown key loads tainted, and a signature that is present but wrong
# refuses the load.
check builtin_keyring 1 "$(grep -c ' keyring *\.builtin_trusted_keys: 1$' /proc/keys)"
# (/proc/keys cuts the type to nine characters.)
check builtin_cert 1 "$(grep -c ' asymmetri Korvu build: Build-time module signing key: ' /proc/keys)"
check signed_load loaded "$(finit_error $S/modtest_a.ko)"
check signed_taint "" "$(cat /sys/module/modtest_a/taint)"
rmmod modtest_a
check untrusted_load loaded "$(finit_error $S/modtest_a-untrusted.ko)"
check untrusted_taint E "$(cat /sys/module/modtest_a/taint)"
rmmod modtest_a
check flipped "Key was rejected by service" "$(finit_error $S/modtest_a-flipped.ko)"
check truncated "Bad message" "$(finit_error $S/modtest_a-truncated.ko)"
check none_left 0 "$(grep -c '^modtest_a ' /proc/modules)"

# Once off, loading stays off.
echo 1 > /proc/sys/kernel/modules_disabled
check disabled 1 "$(cat /proc/sys/kernel/modules_disabled)"
insmod $M/modtest_a.ko 2>/dev/null
check disabled_refuses 1 "$(failed $?)"
echo 0 > /proc/sys/kernel/modules_disabled 2>/dev/null
check stays_disabled 1 "$(cat /proc/sys/kernel/modules_disabled)"

summary
# The line reaches the console before start-up reports init's end.
sleep 1
