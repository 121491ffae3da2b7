// /proc/uptime: seconds since boot (suspend included) and the idle time
// summed over all CPUs, both to the hundredth.
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/kernel_stat.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/time64.h>
#include <korvu/time_namespace.h>
#include <korvu/timekeeping.h>

#include "internal.h"

static int uptime_proc_show(struct seq_file *m, void *v)
{
	struct timespec64 uptime, idle;
	u64 idle_nsec = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct kernel_cpustat kcs;

		kcpustat_cpu_fetch(&kcs, (int)cpu);
		idle_nsec += get_idle_time(&kcs, (int)cpu);
	}

	uptime = ns_to_timespec64((s64)timens_add_boottime_ns((u64)ktime_get_boottime_ns()));
	idle = ns_to_timespec64((s64)idle_nsec);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec, (uptime.tv_nsec / (NSEC_PER_SEC / 100)),
		   (unsigned long)idle.tv_sec, (idle.tv_nsec / (NSEC_PER_SEC / 100)));
	return 0;
}

static int __init proc_uptime_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("uptime", 0, nullptr, uptime_proc_show);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_uptime_init);
