// The soft- and hard-lockup detectors.
//
// Soft: a per-CPU high-resolution timer queues a tiny job on the CPU's
// stopper thread every sample_period; the job stamps watchdog_touch_ts
// when it runs, which it can only do when the CPU schedules. The timer
// reports a soft lockup when the start of its reporting period
// (watchdog_report_ts) is more than twice watchdog_thresh old. Stamps are
// in units of 2^30 ns (about 1.07 s) of the running clock.
//
// Hard: the timer also counts its runs (hrtimer_interrupts); the hardware
// counter's NMI (watchdog_perf.cpp) checks that the count moved since the
// previous NMI.
//
// The settings are written under watchdog_mutex, which also serialises
// reconfiguration; reconfiguration holds the CPU hot-plug read lock and
// changes each CPU's timer on that CPU only. The timer (hard interrupt)
// and the check (NMI) share only per-CPU fields and atomic counters.
#define pr_fmt(fmt) "watchdog: " fmt

#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/completion.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/nmi.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/isolation.h>
#include <korvu/smp.h>
#include <korvu/stop_machine.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/tick.h>
#include <korvu/workqueue.h>
#include <arch/apic.h>
#include <arch/irq.h>
#include <arch/traps.h>

#include "watchdog_internal.h"

extern "C" {

int watchdog_user_enabled = 1;
int watchdog_softlockup_user_enabled = 1;
int watchdog_hardlockup_user_enabled = 1;
int watchdog_hardlockup_available;
unsigned long watchdog_enabled;
int watchdog_thresh = 10;
int watchdog_thresh_next;
unsigned int softlockup_panic;
unsigned int hardlockup_panic;
int sysctl_softlockup_all_cpu_backtrace;
int sysctl_hardlockup_all_cpu_backtrace;
bool softlockup_initialized;
u64 sample_period;

struct cpumask watchdog_cpumask;
struct cpumask watchdog_allowed_mask;

} // extern "C"

namespace {

DEFINE_MUTEX(watchdog_mutex);

/* Bit 0: one CPU is dumping all backtraces; the others keep quiet. */
unsigned long soft_lockup_nmi_warn;
unsigned long hard_lockup_nmi_warn;

/* A retry of the hard detector's probe may still be asked for. */
bool allow_lockup_detector_init_retry;

constexpr unsigned long TOUCHED = ~0UL;

DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
DEFINE_PER_CPU(unsigned long, watchdog_report_ts);
DEFINE_PER_CPU(bool, softlockup_touch_sync);
DEFINE_PER_CPU(struct hrtimer, watchdog_hrtimer);
DEFINE_PER_CPU(struct completion, softlockup_completion);
DEFINE_PER_CPU(struct cpu_stop_work, softlockup_stop_work);
DEFINE_PER_CPU(atomic_t, hrtimer_interrupts);
DEFINE_PER_CPU(int, hrtimer_interrupts_saved);
DEFINE_PER_CPU(bool, watchdog_hardlockup_touched);
DEFINE_PER_CPU(bool, watchdog_hardlockup_warned);

void watchdog_trigger_allbutcpu_backtrace(unsigned int cpu)
{
	arch_trigger_cpumask_backtrace(cpu_online_mask, (int)cpu);
}

void watchdog_trigger_cpu_backtrace(unsigned int cpu) { arch_trigger_cpumask_backtrace(cpumask_of(cpu), -1); }

unsigned long get_timestamp(void) { return (unsigned long)(running_clock() >> 30); }

void update_report_ts(void) { __this_cpu_write(watchdog_report_ts, get_timestamp()); }

void lockup_detector_update_enable(void)
{
	watchdog_enabled = 0;
	if (!watchdog_user_enabled)
		return;
	if (watchdog_hardlockup_available && watchdog_hardlockup_user_enabled)
		watchdog_enabled |= WATCHDOG_HARDLOCKUP_ENABLED;
	if (watchdog_softlockup_user_enabled)
		watchdog_enabled |= WATCHDOG_SOFTLOCKUP_ENABLED;
}

void set_sample_period(void)
{
	sample_period = watchdog_sample_period(watchdog_thresh);
	watchdog_update_hrtimer_threshold(sample_period);
}

/* Runs on the stopper, so only when the CPU schedules. */
int softlockup_fn(void *data)
{
	update_report_ts();
	__this_cpu_write(watchdog_touch_ts, __this_cpu_read(watchdog_report_ts));
	complete(this_cpu_ptr(&softlockup_completion));
	return 0;
}


void print_lockup_context(struct pt_regs *regs)
{
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();
}

enum hrtimer_restart watchdog_timer_fn(struct hrtimer *hrtimer)
{
	unsigned long touch_ts, period_ts, now;
	struct pt_regs *regs = get_irq_regs();
	unsigned int duration;

	if (!watchdog_enabled)
		return HRTIMER_NORESTART;

	watchdog_hardlockup_kick();

	if (completion_done(this_cpu_ptr(&softlockup_completion))) {
		reinit_completion(this_cpu_ptr(&softlockup_completion));
		stop_one_cpu_nowait(smp_processor_id(), softlockup_fn, nullptr, this_cpu_ptr(&softlockup_stop_work));
	}

	hrtimer_forward_now(hrtimer, ns_to_ktime(sample_period));

	/* Read the touch stamp before the period start: a job that ran in
	 * between moves both, and the older touch stamp errs towards no
	 * report. */
	now = get_timestamp();
	touch_ts = __this_cpu_read(watchdog_touch_ts);
	period_ts = READ_ONCE(*this_cpu_ptr(&watchdog_report_ts));

	/* Touched on purpose: the period starts now. */
	if (period_ts == TOUCHED) {
		if (__this_cpu_read(softlockup_touch_sync)) {
			__this_cpu_write(softlockup_touch_sync, false);
			sched_clock_tick();
		}
		update_report_ts();
		return HRTIMER_RESTART;
	}

	duration = is_softlockup(touch_ts, period_ts, now, watchdog_enabled, watchdog_thresh);
	if (!duration)
		return HRTIMER_RESTART;

	/* Another CPU is dumping every CPU's stack already. */
	if (sysctl_softlockup_all_cpu_backtrace && test_and_set_bit(0, &soft_lockup_nmi_warn))
		return HRTIMER_RESTART;

	/* The next report comes a threshold later at the earliest. */
	update_report_ts();

	{
		unsigned long flags;

		printk_cpu_sync_get_irqsave(flags);
		pr_emerg("BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", smp_processor_id(), duration,
			 current->comm, task_pid_nr(current));
		print_lockup_context(regs);
		printk_cpu_sync_put_irqrestore(flags);
	}

	if (sysctl_softlockup_all_cpu_backtrace) {
		watchdog_trigger_allbutcpu_backtrace(smp_processor_id());
		if (!softlockup_panic)
			clear_bit(0, &soft_lockup_nmi_warn);
	}

	add_taint(TAINT_SOFTLOCKUP, LOCKDEP_STILL_OK);
	if (softlockup_panic)
		panic("softlockup: hung tasks");

	return HRTIMER_RESTART;
}

void watchdog_enable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);
	struct completion *done = this_cpu_ptr(&softlockup_completion);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());

	/* Done already, so that the first timer run queues the job. */
	init_completion(done);
	complete(done);

	hrtimer_init(hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hrtimer->function = watchdog_timer_fn;
	hrtimer_start(hrtimer, ns_to_ktime(sample_period), HRTIMER_MODE_REL_PINNED_HARD);

	update_report_ts();
	__this_cpu_write(watchdog_touch_ts, __this_cpu_read(watchdog_report_ts));
	if (watchdog_enabled & WATCHDOG_HARDLOCKUP_ENABLED)
		watchdog_hardlockup_enable(cpu);
}

void watchdog_disable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());

	watchdog_hardlockup_disable(cpu);
	hrtimer_cancel(hrtimer);
	/* A job queued by the last timer run has finished. */
	wait_for_completion(this_cpu_ptr(&softlockup_completion));
}

int softlockup_stop_fn(void *data)
{
	watchdog_disable((unsigned int)smp_processor_id());
	return 0;
}

int softlockup_start_fn(void *data)
{
	watchdog_enable((unsigned int)smp_processor_id());
	return 0;
}

void softlockup_stop_all(void)
{
	unsigned int cpu;

	if (!softlockup_initialized)
		return;
	for_each_cpu(cpu, &watchdog_allowed_mask)
		smp_call_on_cpu(cpu, softlockup_stop_fn, nullptr, false);
	cpumask_clear(&watchdog_allowed_mask);
}

void softlockup_start_all(void)
{
	unsigned int cpu;

	cpumask_copy(&watchdog_allowed_mask, &watchdog_cpumask);
	for_each_cpu(cpu, &watchdog_allowed_mask)
		smp_call_on_cpu(cpu, softlockup_start_fn, nullptr, false);
}

/* Caller holds watchdog_mutex. */
void __lockup_detector_reconfigure(bool thresh_changed)
{
	cpus_read_lock();
	watchdog_hardlockup_stop();

	softlockup_stop_all();
	if (thresh_changed)
		watchdog_thresh = watchdog_thresh_next;
	set_sample_period();
	lockup_detector_update_enable();
	if (watchdog_enabled && watchdog_thresh)
		softlockup_start_all();

	watchdog_hardlockup_start();
	cpus_read_unlock();
}

void lockup_detector_setup(void)
{
	lockup_detector_update_enable();
	mutex_lock(&watchdog_mutex);
	__lockup_detector_reconfigure(false);
	softlockup_initialized = true;
	mutex_unlock(&watchdog_mutex);
}

/* Caller holds watchdog_mutex. */
void proc_watchdog_update(bool thresh_changed)
{
	cpumask_and(&watchdog_cpumask, &watchdog_cpumask, cpu_possible_mask);
	__lockup_detector_reconfigure(thresh_changed);
}

/* The common handler of the three switches: reads show whether the
 * detectors of mask run; a write that changes the switch reconfigures. */
int proc_watchdog_common(int which, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err, old, *param = (int *)table->data;

	mutex_lock(&watchdog_mutex);
	old = READ_ONCE(*param);
	if (!write) {
		/* What runs, not what was asked for; the switch follows. */
		*param = (watchdog_enabled & (unsigned long)which) != 0;
		err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	} else {
		err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
		if (!err && old != READ_ONCE(*param))
			proc_watchdog_update(false);
	}
	mutex_unlock(&watchdog_mutex);
	return err;
}

void lockup_detector_delay_init(struct work_struct *work)
{
	int ret = watchdog_hardlockup_probe();

	if (ret) {
		if (ret == -ENODEV)
			pr_info("NMI not fully supported\n");
		else
			pr_info("Delayed init of the lockup detector failed: %d\n", ret);
		pr_info("Hard watchdog permanently disabled\n");
		return;
	}
	allow_lockup_detector_init_retry = false;
	watchdog_hardlockup_available = 1;
	lockup_detector_setup();
}

DECLARE_WORK(detector_work, lockup_detector_delay_init);

const int sixty = 60;

/* What the bitmap handler of "watchdog_cpumask" reads and writes through. */
unsigned long *watchdog_cpumask_bits = cpumask_bits(&watchdog_cpumask);

struct ctl_table watchdog_sysctls[] = {
	{.procname = "watchdog", .data = &watchdog_user_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_watchdog, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "watchdog_thresh", .data = &watchdog_thresh_next, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_watchdog_thresh, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&sixty},
	{.procname = "watchdog_cpumask", .data = sysctl_bitmap_data(&watchdog_cpumask_bits), .maxlen = NR_CPUS, .mode = 0644,
	 .proc_handler = proc_watchdog_cpumask},
	{.procname = "soft_watchdog", .data = &watchdog_softlockup_user_enabled, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_soft_watchdog, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "softlockup_panic", .data = &softlockup_panic, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "softlockup_all_cpu_backtrace", .data = &sysctl_softlockup_all_cpu_backtrace,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE},
	{.procname = "hardlockup_panic", .data = &hardlockup_panic, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "hardlockup_all_cpu_backtrace", .data = &sysctl_hardlockup_all_cpu_backtrace,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE},
};

struct ctl_table watchdog_hardlockup_sysctl[] = {
	{.procname = "nmi_watchdog", .data = &watchdog_hardlockup_user_enabled, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_nmi_watchdog, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

} // namespace

/* The hard detector's heartbeat: one count per timer run. */
void watchdog_hardlockup_kick(void) { atomic_inc(this_cpu_ptr(&hrtimer_interrupts)); }

extern "C" {

/* ---- boot parameters ---- */

int __init nowatchdog_setup(char *str)
{
	watchdog_user_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

int __init nosoftlockup_setup(char *str)
{
	watchdog_softlockup_user_enabled = 0;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

int __init hardlockup_panic_setup(char *str)
{
	for (char *tok = str; tok && *tok;) {
		char *comma = strchr(tok, ',');

		if (!strncmp(tok, "panic", 5))
			hardlockup_panic = 1;
		else if (!strncmp(tok, "nopanic", 7))
			hardlockup_panic = 0;
		else if (*tok == '0')
			watchdog_hardlockup_user_enabled = 0;
		else if (*tok == '1')
			watchdog_hardlockup_user_enabled = 1;
		else if (*tok == 'r')
			hardlockup_config_perf_event(tok + 1);
		tok = comma ? comma + 1 : nullptr;
	}
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

int __init softlockup_panic_setup(char *str)
{
	unsigned long val;

	if (str && !kstrtoul(str, 0, &val))
		softlockup_panic = (unsigned int)val;
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

int __init watchdog_thresh_setup(char *str)
{
	int val;

	if (str && !kstrtoint(str, 0, &val))
		watchdog_thresh = val;
	return 1;
}
__setup("watchdog_thresh=", watchdog_thresh_setup);

/* ---- touching ---- */

void touch_softlockup_watchdog_sched(void)
{
	/* Plain store: safe in NMI and with interrupts on. */
	raw_cpu_write(watchdog_report_ts, TOUCHED);
}

void touch_softlockup_watchdog(void) { touch_softlockup_watchdog_sched(); }

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_report_ts, TOUCHED);
}

void touch_all_softlockup_watchdogs(void)
{
	unsigned int cpu;

	/* Racy on purpose: a stamp moved meanwhile only delays a report. */
	for_each_cpu(cpu, &watchdog_allowed_mask)
		per_cpu(watchdog_report_ts, cpu) = TOUCHED;
}

void arch_touch_nmi_watchdog(void) { raw_cpu_write(watchdog_hardlockup_touched, true); }

void watchdog_hardlockup_touch_cpu(unsigned int cpu) { per_cpu(watchdog_hardlockup_touched, cpu) = true; }

/* ---- the hard check ---- */

void watchdog_hardlockup_check(unsigned int cpu, struct pt_regs *regs)
{
	int hrint = atomic_read(per_cpu_ptr(&hrtimer_interrupts, cpu));

	if (per_cpu(watchdog_hardlockup_touched, cpu)) {
		per_cpu(watchdog_hardlockup_touched, cpu) = false;
		return;
	}

	/* The timer ran since the last check: alive. */
	if (per_cpu(hrtimer_interrupts_saved, cpu) != hrint) {
		per_cpu(hrtimer_interrupts_saved, cpu) = hrint;
		per_cpu(watchdog_hardlockup_warned, cpu) = false;
		return;
	}

	if (per_cpu(watchdog_hardlockup_warned, cpu))
		return;
	if (sysctl_hardlockup_all_cpu_backtrace && test_and_set_bit(0, &hard_lockup_nmi_warn))
		return;

	/* Out before the serialisation: another CPU may hold it for good. */
	pr_emerg("Watchdog detected hard LOCKUP on cpu %u\n", cpu);
	{
		unsigned long flags;

		printk_cpu_sync_get_irqsave(flags);
		print_modules();
		if (cpu == (unsigned int)smp_processor_id()) {
			if (regs)
				show_regs(regs);
			else
				dump_stack();
		}
		printk_cpu_sync_put_irqrestore(flags);
	}
	if (cpu != (unsigned int)smp_processor_id())
		watchdog_trigger_cpu_backtrace(cpu);

	if (sysctl_hardlockup_all_cpu_backtrace) {
		watchdog_trigger_allbutcpu_backtrace(cpu);
		if (!hardlockup_panic)
			clear_bit(0, &hard_lockup_nmi_warn);
	}
	if (hardlockup_panic)
		nmi_panic(regs, "Hard LOCKUP");

	per_cpu(watchdog_hardlockup_warned, cpu) = true;
}

/* ---- set-up and reconfiguration ---- */

int lockup_detector_online_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu(cpu, &watchdog_allowed_mask))
		watchdog_enable(cpu);
	return 0;
}

int lockup_detector_offline_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu(cpu, &watchdog_allowed_mask))
		watchdog_disable(cpu);
	return 0;
}

void lockup_detector_reconfigure(void)
{
	mutex_lock(&watchdog_mutex);
	__lockup_detector_reconfigure(false);
	mutex_unlock(&watchdog_mutex);
}

void lockup_detector_soft_poweroff(void) { watchdog_enabled = 0; }

void hardlockup_detector_disable(void) { watchdog_hardlockup_user_enabled = 0; }

void __init lockup_detector_init(void)
{
	if (tick_nohz_full_running)
		pr_info("Disabling watchdog on nohz_full cores by default\n");

	cpumask_copy(&watchdog_cpumask, housekeeping_cpumask(HK_TYPE_TIMER));

	if (!watchdog_hardlockup_probe())
		watchdog_hardlockup_available = 1;
	else
		allow_lockup_detector_init_retry = true;

	lockup_detector_setup();
}

void lockup_detector_retry_init(void)
{
	if (!allow_lockup_detector_init_retry)
		return;
	schedule_work(&detector_work);
}

int proc_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_watchdog_common(WATCHDOG_HARDLOCKUP_ENABLED | WATCHDOG_SOFTLOCKUP_ENABLED, table, write,
				    buffer, lenp, ppos);
}

int proc_nmi_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!watchdog_hardlockup_available && write)
		return -ENOTSUPP;
	return proc_watchdog_common(WATCHDOG_HARDLOCKUP_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_soft_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_watchdog_common(WATCHDOG_SOFTLOCKUP_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_watchdog_thresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err;

	mutex_lock(&watchdog_mutex);
	watchdog_thresh_next = READ_ONCE(watchdog_thresh);
	err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!err && write && watchdog_thresh_next != READ_ONCE(watchdog_thresh))
		proc_watchdog_update(true);
	mutex_unlock(&watchdog_mutex);
	return err;
}

int proc_watchdog_cpumask(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err;

	mutex_lock(&watchdog_mutex);
	err = proc_do_large_bitmap(table, write, buffer, lenp, ppos);
	if (!err && write)
		proc_watchdog_update(false);
	mutex_unlock(&watchdog_mutex);
	return err;
}

} // extern "C"

/* The late, synchronous check: no more probe retries; the files appear. */
static int __init lockup_detector_check(void)
{
	allow_lockup_detector_init_retry = false;
	flush_work(&detector_work);

	register_sysctl_sz("kernel", watchdog_sysctls, ARRAY_SIZE(watchdog_sysctls));
	if (watchdog_hardlockup_available)
		watchdog_hardlockup_sysctl[0].mode = 0644;
	register_sysctl_sz("kernel", watchdog_hardlockup_sysctl, ARRAY_SIZE(watchdog_hardlockup_sysctl));
	return 0;
}
late_initcall_sync(lockup_detector_check);
