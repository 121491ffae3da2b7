// The settings of RCU's stall warnings: time-outs, suppression, the panic
// policy, and who switches reports off while the system is in a state
// where they would mislead (a panic, a SysRq request).
//
// Built for the host as well, where the time-out arithmetic is checked.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sysctl.h>

#include "tree.h"

/* Bounds of the stall time-out, seconds. */
#define RCU_STALL_TIMEOUT_MIN 3
#define RCU_STALL_TIMEOUT_MAX 300
#define RCU_STALL_TIMEOUT_DEFAULT 21

/* Bounds of the expedited stall time-out, jiffies. */
#define RCU_EXP_STALL_JIFFIES_MIN 2UL
#define RCU_EXP_STALL_JIFFIES_MAX (300UL * HZ)

extern "C" {

int rcu_cpu_stall_ftrace_dump;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_timeout = RCU_STALL_TIMEOUT_DEFAULT;
module_param(rcu_cpu_stall_timeout, int, 0644);
int rcu_exp_cpu_stall_timeout;
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
int rcu_cpu_stall_cputime;
module_param(rcu_cpu_stall_cputime, int, 0644);
bool rcu_exp_stall_task_details;
module_param(rcu_exp_stall_task_details, bool, 0644);
int rcu_cpu_stall_suppress_at_boot;
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);

int sysctl_panic_on_rcu_stall;
int sysctl_max_rcu_stall_to_panic;

/* The stall time-out in jiffies; the parameter is clamped and the value
 * used is written back, so that reading it tells the truth. */
int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);

	if (till_stall_check < RCU_STALL_TIMEOUT_MIN) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_TIMEOUT_MIN);
		till_stall_check = RCU_STALL_TIMEOUT_MIN;
	} else if (till_stall_check > RCU_STALL_TIMEOUT_MAX) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_TIMEOUT_MAX);
		till_stall_check = RCU_STALL_TIMEOUT_MAX;
	}
	return till_stall_check * HZ;
}

/* The expedited time-out in jiffies, from its own parameter (milliseconds)
 * or from the normal one. A millisecond value that is no whole number of
 * jiffies is rewritten to the value actually used. */
int rcu_exp_jiffies_till_stall_check(void)
{
	int cpu_stall_timeout = READ_ONCE(rcu_exp_cpu_stall_timeout);
	unsigned long till_stall_check;

	if (!cpu_stall_timeout)
		cpu_stall_timeout = (int)jiffies_to_msecs(rcu_jiffies_till_stall_check());
	till_stall_check = msecs_to_jiffies(cpu_stall_timeout < 0 ? 0 : cpu_stall_timeout);
	till_stall_check = clamp(till_stall_check, RCU_EXP_STALL_JIFFIES_MIN, RCU_EXP_STALL_JIFFIES_MAX);
	if (cpu_stall_timeout && (int)jiffies_to_msecs(till_stall_check) != cpu_stall_timeout)
		WRITE_ONCE(rcu_exp_cpu_stall_timeout, (int)jiffies_to_msecs(till_stall_check));
	return (int)till_stall_check;
}

bool rcu_stall_is_suppressed(void)
{
	return READ_ONCE(rcu_cpu_stall_suppress) ||
	       (READ_ONCE(rcu_cpu_stall_suppress_at_boot) && !rcu_inkernel_boot_has_ended());
}

/* A SysRq request holds the CPU on purpose: no report while it runs. */
void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

/* Reports since boot, tree and expedited; never reset. */
static int cpu_stall;

void panic_on_rcu_stall(void)
{
	if (++cpu_stall < sysctl_max_rcu_stall_to_panic)
		return;
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
}

/* After a panic the system stops; stall reports would only bury it. */
static int rcu_panic(struct notifier_block *self, unsigned long event, void *ptr)
{
	rcu_cpu_stall_suppress = 1;
	return NOTIFY_DONE;
}

} // extern "C"

static struct notifier_block rcu_panic_block = {
	.notifier_call = rcu_panic,
};

static struct ctl_table rcu_stall_sysctl_table[] = {
	{.procname = "panic_on_rcu_stall", .data = &sysctl_panic_on_rcu_stall, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "max_rcu_stall_to_panic", .data = &sysctl_max_rcu_stall_to_panic, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
};

static int check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}

/* The files appear once the sysctl tree exists. */
static int __init rcu_stall_sysctl_init(void)
{
	register_sysctl_sz("kernel", rcu_stall_sysctl_table, ARRAY_SIZE(rcu_stall_sysctl_table));
	return 0;
}

early_initcall(check_cpu_stall_init);
late_initcall(rcu_stall_sysctl_init);
