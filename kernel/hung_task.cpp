// The hung-task detector: the thread "khungtaskd" wakes every interval and
// walks all threads, reporting those that sat in an uninterruptible sleep
// (neither killable nor idle-type; in the test image killable too) without
// being scheduled for longer than the time-out. A thread is noted by the first scan that sees its switch
// count, and reported by every scan once that count has not moved for the
// time-out. The detector pauses across suspend and hibernation and stops
// once the kernel has panicked or oopsed.
//
// Only the detector thread scans; it holds nothing but RCU read protection
// and breaks that every 100 ms so that grace periods and the CPU are not
// held up by a long walk.
#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/console.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/nmi.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/sysctl.h>
#include <korvu/string.h>
#include <korvu/suspend.h>
#include <korvu/sysctl.h>
#include <korvu/utsname.h>
#include <arch/apic.h>
#include <trace/events/sched.h>

extern "C" {

/* Every thread, up to this many a scan. */
int sysctl_hung_task_check_count = 4194304;
/* Seconds a thread may stay blocked; 0 turns checking off. */
unsigned long sysctl_hung_task_timeout_secs = 120;
/* Seconds between scans; 0: the time-out. */
unsigned long sysctl_hung_task_check_interval_secs;
/* Reports left; -1: unlimited. */
int sysctl_hung_task_warnings = 10;
unsigned int sysctl_hung_task_all_cpu_backtrace;
unsigned int sysctl_hung_task_panic;

} // extern "C"

/* Written by the notifiers and the reset request, read at the next wake. */
static int did_panic;
static atomic_t reset_hung_task = ATOMIC_INIT(0);
static bool hung_detector_suspended;
/* Decisions of one scan, carried out at its end. */
static bool hung_task_call_panic;
static bool hung_task_show_all_bt;
static struct task_struct *watchdog_task;

/* The largest time-out whose jiffies fit a signed long. */
static const unsigned long hung_task_timeout_max = LONG_MAX / HZ;

/* The distribution package this build stands for, after the version. */
static const char hung_task_build_tag[] = " korvu-1";

/* How long the walk may hold RCU before it offers the CPU. */
#define HUNG_TASK_LOCK_BREAK (HZ / 10)

static int hung_task_panic(struct notifier_block *nb, unsigned long event, void *ptr)
{
	did_panic = 1;
	return NOTIFY_DONE;
}

static struct notifier_block panic_block = {.notifier_call = hung_task_panic, .next = nullptr, .priority = 0};

static void check_hung_task(struct task_struct *t, unsigned long timeout)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;
	const struct new_utsname *uts = &init_uts_ns.name;

	/* A frozen task sleeps on purpose. */
	if (unlikely(READ_ONCE(t->__state) & TASK_FROZEN))
		return;
	/* Never ran: it is only being started. */
	if (unlikely(!switch_count))
		return;
	if (switch_count != t->last_switch_count) {
		t->last_switch_count = switch_count;
		t->last_switch_time = jiffies;
		return;
	}
	if (time_after(t->last_switch_time + timeout * HZ, jiffies))
		return;

	trace_sched_process_hang(t);

	if (sysctl_hung_task_panic) {
		console_verbose();
		hung_task_call_panic = true;
	}

	if (sysctl_hung_task_warnings || hung_task_call_panic) {
		if (sysctl_hung_task_warnings > 0)
			sysctl_hung_task_warnings--;
		pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
		       (long)((jiffies - t->last_switch_time) / HZ));
		pr_err("      %s %s %.*s%s\n", print_tainted(), uts->release, (int)strcspn(uts->version, " "),
		       uts->version, hung_task_build_tag);
		pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
		sched_show_task(t);
		if (sysctl_hung_task_all_cpu_backtrace)
			hung_task_show_all_bt = true;
		if (!sysctl_hung_task_warnings)
			pr_info("Future hung task reports are suppressed, see sysctl kernel.hung_task_warnings\n");
	}

	/* The scan itself can run long on this CPU. */
	touch_nmi_watchdog();
	touch_softlockup_watchdog();
}

/* Leaves RCU for a moment; true when the walk may go on from t. */
static bool rcu_lock_break(struct task_struct *g, struct task_struct *t)
{
	bool can_cont;

	get_task_struct(g);
	get_task_struct(t);
	rcu_read_unlock();
	cond_resched();
	rcu_read_lock();
	can_cont = pid_alive(g) && pid_alive(t);
	put_task_struct(t);
	put_task_struct(g);
	return can_cont;
}

/* Blocked in a sleep that is neither killable nor idle-type. The test
 * image counts killable sleeps too: a task waiting that long for a lock
 * (the address-space and exec locks are taken killably) waits for one
 * that was left held, and a run that stops with every processor idle
 * then says which tasks wait and where. */
static bool hung_task_candidate(unsigned int state)
{
#ifdef CONFIG_DEBUG_SCHED
	const unsigned int ignored = TASK_NOLOAD;
#else
	const unsigned int ignored = TASK_WAKEKILL | TASK_NOLOAD;
#endif
	return (state & (TASK_UNINTERRUPTIBLE | ignored)) == TASK_UNINTERRUPTIBLE;
}

static void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	int max_count = sysctl_hung_task_check_count;
	unsigned long last_break = jiffies;
	struct task_struct *g, *t;

	/* After an oops or a panic the reports would only add noise. */
	if (test_taint(TAINT_DIE) || did_panic)
		return;

	rcu_read_lock();
	for_each_process(g) {
		for_each_thread(g, t) {
			if (!max_count--)
				goto unlock;
			if (time_after(jiffies, last_break + HUNG_TASK_LOCK_BREAK)) {
				if (!rcu_lock_break(g, t))
					goto unlock;
				last_break = jiffies;
			}
			if (hung_task_candidate(READ_ONCE(t->__state)))
				check_hung_task(t, timeout);
		}
	}
unlock:
	rcu_read_unlock();

	if (hung_task_show_all_bt) {
		hung_task_show_all_bt = false;
		arch_trigger_cpumask_backtrace(cpu_online_mask, -1);
	}
	if (hung_task_call_panic)
		panic("hung_task: blocked tasks");
}

/* Jiffies until the next scan is due; 0 as interval disables scanning. */
static long hung_timeout_jiffies(unsigned long last_checked, unsigned long timeout)
{
	return timeout ? (long)(last_checked - jiffies + timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

extern "C" int proc_dohung_task_timeout_secs(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					     loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	if (watchdog_task)
		wake_up_process(watchdog_task);
	return 0;
}

extern "C" void reset_hung_task_detector(void) { atomic_set(&reset_hung_task, 1); }

static int hungtask_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	switch (action) {
	case PM_NOTIFY_SUSPEND_PREPARE:
	case PM_NOTIFY_HIBERNATION_PREPARE:
	case PM_NOTIFY_RESTORE_PREPARE:
		hung_detector_suspended = true;
		break;
	case PM_NOTIFY_POST_SUSPEND:
	case PM_NOTIFY_POST_HIBERNATION:
	case PM_NOTIFY_POST_RESTORE:
		hung_detector_suspended = false;
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block hungtask_pm_notify_nb = {.notifier_call = hungtask_pm_notify, .next = nullptr,
						       .priority = 0};

/* The detector thread: scans when due, sleeps otherwise. */
static int watchdog(void *dummy)
{
	unsigned long hung_last_checked = jiffies;

	set_user_nice(current, 0);
	for (;;) {
		unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		unsigned long interval = READ_ONCE(sysctl_hung_task_check_interval_secs);
		long t;

		if (interval == 0 || interval > timeout)
			interval = timeout;
		t = hung_timeout_jiffies(hung_last_checked, interval);
		if (t <= 0) {
			if (!atomic_xchg(&reset_hung_task, 0) && !READ_ONCE(hung_detector_suspended))
				check_hung_uninterruptible_tasks(timeout);
			hung_last_checked = jiffies;
			continue;
		}
		schedule_timeout_interruptible(t);
	}
	return 0;
}

static struct ctl_table hung_task_sysctls[] = {
	{.procname = "hung_task_all_cpu_backtrace", .data = &sysctl_hung_task_all_cpu_backtrace,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .poll = nullptr,
	 .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "hung_task_panic", .data = &sysctl_hung_task_panic, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "hung_task_check_count", .data = &sysctl_hung_task_check_count, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO,
	 .extra2 = nullptr},
	{.procname = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs,
	 .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_dohung_task_timeout_secs,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = (void *)&hung_task_timeout_max},
	{.procname = "hung_task_check_interval_secs", .data = &sysctl_hung_task_check_interval_secs,
	 .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_dohung_task_timeout_secs,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = (void *)&hung_task_timeout_max},
	{.procname = "hung_task_warnings", .data = &sysctl_hung_task_warnings, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .poll = nullptr,
	 .extra1 = SYSCTL_NEG_ONE, .extra2 = nullptr},
};

static int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	register_pm_notifier(&hungtask_pm_notify_nb);
	/* Without the thread nothing is checked; that is all. */
	struct task_struct *t = kthread_run(watchdog, nullptr, "khungtaskd");
	if (!IS_ERR(t))
		watchdog_task = t;
	register_sysctl_init("kernel", hung_task_sysctls);
	return 0;
}
subsys_initcall(hung_task_init);
