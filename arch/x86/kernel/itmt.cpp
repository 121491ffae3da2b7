// Favoured-core scheduling: each processor's priority as the frequency
// drivers rank it, for the scheduler's asymmetric packing, switched by
// the "kernel.sched_itmt_enabled" sysctl once a driver has declared the
// system capable. Every change of the switch rebuilds the scheduling
// domains, whose flags then gain or lose SD_ASYM_PACKING.
#include <arch/smp.h>
#include <arch/topology.h>
#include <korvu/cpuset.h>
#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/sysctl.h>

extern "C" {

/* Serialises every change of the state below. */
static DEFINE_MUTEX(itmt_update_mutex);
DEFINE_PER_CPU_READ_MOSTLY(int, sched_core_priority);

/* A driver has declared the system capable; the sysctl exists only then. */
static bool sched_itmt_capable;
int sysctl_sched_itmt_enabled;
static struct ctl_table_header *itmt_sysctl_header;
/* Set before every rebuild of the domains; the topology update of the
 * rebuild reads and clears it. */
bool x86_topology_update;

static void itmt_rebuild_domains(void)
{
	x86_topology_update = true;
	rebuild_sched_domains();
}

int sched_itmt_update_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old, ret;

	mutex_lock(&itmt_update_mutex);
	if (!sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return -EINVAL;
	}
	old = sysctl_sched_itmt_enabled;
	ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write && old != sysctl_sched_itmt_enabled)
		itmt_rebuild_domains();
	mutex_unlock(&itmt_update_mutex);
	return ret;
}

static struct ctl_table itmt_kern_table[] = {
	{
		.procname = "sched_itmt_enabled",
		.data = &sysctl_sched_itmt_enabled,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_itmt_update_handler,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

int sched_set_itmt_support(void)
{
	mutex_lock(&itmt_update_mutex);
	if (sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return 0;
	}
	itmt_sysctl_header = register_sysctl("kernel", itmt_kern_table);
	if (!itmt_sysctl_header) {
		mutex_unlock(&itmt_update_mutex);
		return -ENOMEM;
	}
	sched_itmt_capable = true;
	sysctl_sched_itmt_enabled = 1;
	itmt_rebuild_domains();
	mutex_unlock(&itmt_update_mutex);
	return 0;
}

void sched_clear_itmt_support(void)
{
	mutex_lock(&itmt_update_mutex);
	if (!sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return;
	}
	sched_itmt_capable = false;
	if (itmt_sysctl_header) {
		unregister_sysctl_table(itmt_sysctl_header);
		itmt_sysctl_header = nullptr;
	}
	if (sysctl_sched_itmt_enabled) {
		sysctl_sched_itmt_enabled = 0;
		itmt_rebuild_domains();
	}
	mutex_unlock(&itmt_update_mutex);
}

/* Written without a lock by the frequency drivers; read by the scheduler. */
void sched_set_itmt_core_prio(int prio, int cpu) { per_cpu(sched_core_priority, cpu) = prio; }

int arch_asym_cpu_priority(int cpu) { return per_cpu(sched_core_priority, cpu); }

} // extern "C"
