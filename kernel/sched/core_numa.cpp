// The switch of automatic NUMA balancing: its mode, the key the hot paths
// test, and the "numa_balancing" setting under /proc/sys/kernel.
//
// Mode bit 0x1 is normal balancing, 0x2 memory-tiering promotion; the key
// is on whenever the mode is not 0. Memory-policy start-up chooses the
// boot value (set_numabalancing_state); writers of the setting are
// serialised by the sysctl layer.
#include <korvu/capability.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/sched/numa_balancing.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/capability.h>

extern "C" {

int sysctl_numa_balancing_mode;
DEFINE_STATIC_KEY_FALSE(sched_numa_balancing);

} // extern "C"

static void set_numa_balancing_mode(int mode)
{
	sysctl_numa_balancing_mode = mode;
	if (mode)
		static_branch_enable(&sched_numa_balancing);
	else
		static_branch_disable(&sched_numa_balancing);
}

extern "C" void set_numabalancing_state(bool enabled)
{
	set_numa_balancing_mode(enabled ? NUMA_BALANCING_NORMAL : NUMA_BALANCING_DISABLED);
}

/* Promotion restarts from the default threshold, counting candidates
 * from now on, when tiering is switched on. */
static void reset_memory_tiering(void)
{
	int nid;

	for_each_node_state(nid, N_MEMORY) {
		struct pglist_data *pgdat = NODE_DATA(nid);

		pgdat->nbp_threshold = 0;
		pgdat->nbp_th_nr_cand = node_page_state(pgdat, PGPROMOTE_CANDIDATE);
		pgdat->nbp_th_start = jiffies_to_msecs(jiffies);
	}
}

extern "C" int sysctl_numa_balancing(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	struct ctl_table t = *table;
	int state = sysctl_numa_balancing_mode;
	int err;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	t.data = &state;
	err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0 || !write)
		return err;
	if (!(sysctl_numa_balancing_mode & NUMA_BALANCING_MEMORY_TIERING) &&
	    (state & NUMA_BALANCING_MEMORY_TIERING))
		reset_memory_tiering();
	set_numa_balancing_mode(state);
	return err;
}

static const int numa_balancing_max = 4;

extern "C" {

struct ctl_table sched_core_sysctls[1] = {
	{
		.procname = "numa_balancing",
		.data = &sysctl_numa_balancing_mode,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = sysctl_numa_balancing,
		.extra1 = SYSCTL_ZERO,
		.extra2 = const_cast<int *>(&numa_balancing_max),
	},
};

} // extern "C"

static int __init sched_core_sysctl_init(void)
{
	register_sysctl_init("kernel", sched_core_sysctls);
	return 0;
}
late_initcall(sched_core_sysctl_init);
