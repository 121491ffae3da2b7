// The kernel log's settings under /proc/sys/kernel: console levels, the
// message rate limit, the per-message delay, the policy for records user
// space writes into the log, and the two restrictions on what unprivileged
// readers see.
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sprintf.h>
#include <korvu/sysctl.h>
#include <korvu/syslog.h>

#include "internal.h"

static const int ten_thousand = 10000;

extern "C" {

/* The shared limit of rate-limited messages: a burst of 10 per 5 s. */
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

/* Writing needs CAP_SYS_ADMIN; reading is open to all. */
int proc_dointvec_minmax_sysadmin(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

/* A write is one keyword and one more character, given whole. */
int devkmsg_sysctl_set_loglvl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	int err;

	if (!write)
		return proc_dostring(table, write, buffer, lenp, ppos);
	err = devkmsg_sysctl_write((const char *)buffer, *lenp);
	if (err)
		return err;
	*ppos += (loff_t)*lenp;
	return 0;
}

} // extern "C"

static const struct ctl_table printk_sysctls[] = {
	{.procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "printk_delay", .data = &printk_delay_msec, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&ten_thousand},
	{.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = DEVKMSG_STR_MAX_SIZE, .mode = 0644,
	 .proc_handler = devkmsg_sysctl_set_loglvl},
	{.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
};

extern "C" void printk_sysctl_init(void) { register_sysctl_init("kernel", printk_sysctls); }
