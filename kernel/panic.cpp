// Panics, warnings, taints and the bracketing of oops reports.
//
// A panic claims the machine for one processor, reports, lets the panic
// notifiers and the consoles have their say, and then either restarts after
// the "panic=" time-out or stops for good. Under an emulator the stop ends
// the run through the debug-exit port, so that a panic is seen at once.
#include <arch/apic.h>
#include <arch/io.h>
#include <arch/sections.h>
#include <arch/smp.h>
#include <arch/dumpstack.h>
#include <arch/processor.h>
#include <korvu/bug.h>
#include <korvu/console.h>
#include <korvu/debugfs.h>
#include <korvu/fs.h>
#include <korvu/debug_exit.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>
#include <korvu/trace.h>
#include <korvu/kmsg_dump.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/nmi.h>
#include <korvu/notifier.h>
#include <korvu/crash_core.h>
#include <korvu/panic.h>
#include <korvu/reboot.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "printk/internal.h"

#define PANIC_TIMER_STEP 100 /* ms */
#define PANIC_BLINK_SPD 18   /* blink points every 3600 / 18 = 200 ms */

extern "C" {

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{'P', 'G', true, "PROPRIETARY_MODULE"},
	{'F', ' ', true, "FORCED_MODULE"},
	{'S', ' ', false, "CPU_OUT_OF_SPEC"},
	{'R', ' ', false, "FORCED_RMMOD"},
	{'M', ' ', false, "MACHINE_CHECK"},
	{'B', ' ', false, "BAD_PAGE"},
	{'U', ' ', false, "USER"},
	{'D', ' ', false, "DIE"},
	{'A', ' ', false, "OVERRIDDEN_ACPI_TABLE"},
	{'W', ' ', false, "WARN"},
	{'C', ' ', true, "CRAP"},
	{'I', ' ', false, "FIRMWARE_WORKAROUND"},
	{'O', ' ', true, "OOT_MODULE"},
	{'E', ' ', true, "UNSIGNED_MODULE"},
	{'L', ' ', false, "SOFTLOCKUP"},
	{'K', ' ', true, "LIVEPATCH"},
	{'X', ' ', true, "AUX"},
	{'T', ' ', true, "RANDSTRUCT"},
	{'N', ' ', true, "TEST"},
};

unsigned long tainted_mask;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;

atomic_t panic_cpu = ATOMIC_INIT(-1);
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
unsigned int warn_limit;
atomic_t warn_count = ATOMIC_INIT(0);
int pause_on_oops;
bool crash_kexec_post_notifiers;
unsigned long panic_print;
int sysctl_oops_all_cpu_backtrace;
bool panic_triggering_all_cpu_backtrace;
int panic_reboot_mode = REBOOT_UNDEFINED;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

} // extern "C"

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

static long no_blink(int state) { return 0; }

/* Busy-waits ms milliseconds by the calibrated delay, keeping the
 * watchdogs quiet: interrupts may be off and nothing else may run. */
void panic_delay_ms(unsigned int ms)
{
	for (unsigned int i = 0; i < ms; i++) {
		touch_nmi_watchdog();
		mdelay(1);
	}
}

/* Back-traces of every online processor, here too. */
static void trigger_all_cpu_backtrace(void)
{
	arch_trigger_cpumask_backtrace(cpu_online_mask, -1);
}

/* The other processors show their stacks when asked to ("panic_print"
 * bit 6; their messages must not be dropped as those of processors that
 * are not the panic one) and are then stopped: from here on this
 * processor alone runs the kernel. With "crash_kexec_post_notifiers" the
 * crash-dump stop is used, which keeps their state for the dump. */
static void panic_other_cpus_shutdown(bool crash_kexec)
{
	if (panic_print & PANIC_PRINT_ALL_CPU_BT) {
		panic_triggering_all_cpu_backtrace = true;
		trigger_all_cpu_backtrace();
		panic_triggering_all_cpu_backtrace = false;
	}
	if (!crash_kexec)
		smp_send_stop();
	else
		crash_smp_send_stop();
}

extern "C" {

/* ---- panic state ---- */

bool panic_try_start(void)
{
	int old_cpu = -1, this_cpu = raw_smp_processor_id();

	return atomic_try_cmpxchg(&panic_cpu, &old_cpu, this_cpu);
}

void panic_reset(void) { atomic_set(&panic_cpu, -1); }

bool panic_in_progress(void) { return atomic_read(&panic_cpu) != -1; }

bool panic_on_this_cpu(void) { return atomic_read(&panic_cpu) == raw_smp_processor_id(); }

bool panic_on_other_cpu(void) { return panic_in_progress() && !panic_on_this_cpu(); }

void panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

/* ---- panic ---- */

void panic(const char *fmt, ...)
{
	static char buf[1024];
	bool _crash_kexec_post_notifiers = crash_kexec_post_notifiers;
	long i, i_next = 0;
	int state = 0;
	va_list args;
	size_t len;

	/* A warning on the way must not panic again. */
	if (panic_on_warn)
		panic_on_warn = 0;

	local_irq_disable();
	preempt_disable();

	/* One processor panics; others stop. The same processor panicking
	 * again (from a notifier, say) goes on. */
	if (!panic_try_start() && panic_on_other_cpu())
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);

	va_start(args, fmt);
	len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	/* An oops already showed the stack. */
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	/* A loaded crash kernel takes over here, unless the notifiers are to
	 * run first; it does not return. */
	if (!_crash_kexec_post_notifiers)
		__crash_kexec(nullptr);
	panic_other_cpus_shutdown(_crash_kexec_post_notifiers);

	printk_legacy_allow_panic_sync();
	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);

	/* Until the "panic_print" reports: no task, memory, timer, trace-buffer
	 * or blocked-task report is printed. */

	kmsg_dump_desc(KMSG_DUMP_PANIC, buf);
	if (_crash_kexec_post_notifiers)
		__crash_kexec(nullptr);

	console_unblank();
	debug_locks_off();
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
		console_flush_on_panic(CONSOLE_REPLAY_ALL);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		for (i = 0; i < panic_timeout * 1000; i += PANIC_TIMER_STEP) {
			if (i >= i_next) {
				i += panic_blink(state ^= 1);
				i_next = i + 3600 / PANIC_BLINK_SPD;
			}
			panic_delay_ms(PANIC_TIMER_STEP);
		}
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = (enum reboot_mode)panic_reboot_mode;
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	/* This stays the last message. */
	suppress_printk = 1;
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	nbcon_atomic_flush_unsafe();

	/* The machine stops here for good; under an emulator the run ends
	 * with the panic's exit status. */
	debug_exit(DEBUG_EXIT_PANIC);
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	if (panic_try_start())
		panic("%s", msg);
	else if (panic_on_other_cpu())
		panic_smp_self_stop();
}

/* ---- taints ---- */

void add_taint(unsigned int flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");

	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);

	if (tainted_mask & panic_on_taint) {
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

bool test_taint(unsigned int flag) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) & (1UL << flag); }

unsigned long get_taint(void) { return tainted_mask; }

static const char *_print_tainted(bool verbose)
{
	/* "Tainted: " and, verbosely, "X[c]=DESCRIPTION, " for each flag. */
	static char buf[304];
	char *s = buf;
	const char *sep = "";

	if (!tainted_mask) {
		snprintf(buf, sizeof(buf), "Not tainted");
		return buf;
	}

	s += snprintf(s, sizeof(buf), "Tainted: ");
	for (int i = 0; i < TAINT_FLAGS_COUNT; i++) {
		const struct taint_flag *t = &taint_flags[i];
		bool is_set = test_taint(i);

		if (verbose) {
			if (is_set) {
				s += scnprintf(s, buf + sizeof(buf) - s, "%s[%c]=%s", sep, t->c_true, t->desc);
				sep = ", ";
			}
		} else if (s < buf + sizeof(buf) - 1) {
			*s++ = is_set ? t->c_true : t->c_false;
		}
	}
	*s = '\0';
	return buf;
}

const char *print_tainted(void) { return _print_tainted(false); }

const char *print_tainted_verbose(void) { return _print_tainted(true); }

/* ---- warnings and oopses ---- */

void check_panic_on_warn(const char *origin)
{
	unsigned int limit;

	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);

	limit = READ_ONCE(warn_limit);
	if (atomic_inc_return(&warn_count) >= (int)limit && limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, limit);
}

void print_oops_end_marker(void) { pr_warn("---[ end trace %016llx ]---\n", 0ULL); }

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	nbcon_cpu_emergency_enter();
	pr_warn(CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	nbcon_cpu_emergency_exit();
}
EXPORT_SYMBOL(__warn_printk);

void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	nbcon_cpu_emergency_enter();

	/* With "traceoff_on_warning" the trace ends here. */
	disable_trace_on_warning();
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), task_pid_nr(current), file, line,
			caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), task_pid_nr(current), caller);

	if (args)
		vprintk(args->fmt, args->args);

	print_modules();

	/* A fatal warning panics before the stack dump when there are no
	 * registers, so that the panic output still shows the header. */
	if (regs) {
		show_regs(regs);
		check_panic_on_warn("kernel");
	} else {
		check_panic_on_warn("kernel");
		dump_stack();
	}

	print_oops_end_marker();
	/* Until tracing: no error-report trace event. A warning does not make
	 * lock debugging unreliable. */
	add_taint(taint, LOCKDEP_STILL_OK);

	nbcon_cpu_emergency_exit();
}

/* ---- the pause between oopses ---- */

/* Set while an oops is being shown: a second one waits until the first
 * has been visible for "pause_on_oops" seconds. */
static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);

bool oops_may_print(void) { return pause_on_oops_flag == 0; }

/* One millisecond at a time; the NMI and soft-lockup watchdogs are touched
 * here once they exist. */
static void spin_msec(int msecs)
{
	for (int i = 0; i < msecs; i++)
		panic_delay_ms(1);
}

static void do_oops_enter_exit(void)
{
	static int spin_counter;
	unsigned long flags;

	if (!pause_on_oops)
		return;

	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		/* This processor may print now. */
		pause_on_oops_flag = 1;
	} else if (!spin_counter) {
		/* This one counts the pause down for everyone. */
		spin_counter = pause_on_oops;
		do {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = 0;
	} else {
		/* Another one counts: wait for it. */
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

void oops_enter(void)
{
	nbcon_cpu_emergency_enter();
	/* Tracing stops here once it exists. */
	debug_locks_off();
	do_oops_enter_exit();
	if (sysctl_oops_all_cpu_backtrace)
		trigger_all_cpu_backtrace();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	nbcon_cpu_emergency_exit();
	kmsg_dump_desc(KMSG_DUMP_OOPS, nullptr);
}

/* ---- once-only warnings ---- */


/* Re-arms every once-only warning: the done bits of the bug table and the
 * flags of the formatted ones (the "clear_warn_once" file). */
int clear_warn_once_set(void *data, u64 val)
{
	generic_bug_clear_once();
	memset(__start_once, 0, __end_once - __start_once);
	return 0;
}

static int clear_warn_once_open(struct inode *inode, struct file *file)
{
	return simple_attr_open(inode, file, nullptr, clear_warn_once_set, "%lld\n");
}

/* Write-only: any number written re-arms the warnings. */
static const struct file_operations clear_warn_once_fops = {
	.llseek = default_llseek,
	.write = simple_attr_write,
	.open = clear_warn_once_open,
	.release = simple_attr_release,
};

int __init register_warn_debugfs(void)
{
	debugfs_create_file("clear_warn_once", 0200, nullptr, nullptr, &clear_warn_once_fops);
	return 0;
}
device_initcall(register_warn_debugfs);

/* ---- options ---- */

int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

int __init panic_on_taint_setup(char *s)
{
	char *taint_str;

	if (!s)
		return -EINVAL;

	taint_str = strsep(&s, ",");
	if (kstrtoul(taint_str, 16, &panic_on_taint))
		return -EINVAL;

	/* Only the defined flags count. */
	panic_on_taint &= TAINT_FLAGS_MAX;
	if (!panic_on_taint)
		return -EINVAL;

	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;

	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

} // extern "C"
