// CPU isolation: "nohz_full=" and "isolcpus=" keep kinds of kernel
// housekeeping (timers, RCU callbacks, unbound work, kernel threads, the
// tick, domains, managed interrupts) off the CPUs they list. Each
// restricted kind has the mask of CPUs that may still do it.
//
// Everything is set while the command line is parsed and at
// housekeeping_init, on one CPU, and read without locks afterwards. The
// queries test housekeeping_overridden first, so that an unrestricted
// system answers "every CPU" at once.
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/tick.h>

#include "sched.h"

struct housekeeping {
	/* Only the masks of restricted kinds exist. */
	cpumask_var_t cpumasks[HK_TYPE_MAX];
	unsigned long flags;
};

static struct housekeeping housekeeping;

/* The kinds "nohz_full=" takes off its CPUs. */
static constexpr unsigned int HK_FLAG_NOHZ_FULL =
	HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC | HK_FLAG_TICK | HK_FLAG_WQ | HK_FLAG_KTHREAD;
static_assert(HK_FLAG_NOHZ_FULL == 0x157);

static inline bool hk_restricted(enum hk_type type)
{
	return static_branch_unlikely(&housekeeping_overridden) && (housekeeping.flags & (1UL << type));
}

extern "C" {

struct static_key_false housekeeping_overridden = STATIC_KEY_FALSE_INIT;
bool housekeeping_initialized;

bool housekeeping_enabled(enum hk_type type) { return housekeeping.flags & (1UL << type); }

const struct cpumask *housekeeping_cpumask(enum hk_type type)
{
	if (hk_restricted(type))
		return housekeeping.cpumasks[type];
	return cpu_possible_mask;
}

bool housekeeping_test_cpu(int cpu, enum hk_type type)
{
	if (hk_restricted(type))
		return cpumask_test_cpu((unsigned int)cpu, housekeeping.cpumasks[type]);
	return true;
}

int housekeeping_any_cpu(enum hk_type type)
{
	int cpu;

	if (hk_restricted(type)) {
		cpu = sched_numa_find_closest(housekeeping.cpumasks[type], smp_processor_id());
		if (cpu < (int)nr_cpu_ids)
			return cpu;
		cpu = (int)cpumask_any_and(housekeeping.cpumasks[type], cpu_online_mask);
		if (likely(cpu < (int)nr_cpu_ids))
			return cpu;
		/* Timers may ask before any housekeeping CPU is up. */
		WARN_ON_ONCE(system_state == SYSTEM_RUNNING || type != HK_TYPE_TIMER);
	}
	return smp_processor_id();
}

void housekeeping_affine(struct task_struct *t, enum hk_type type)
{
	if (hk_restricted(type))
		set_cpus_allowed_ptr(t, housekeeping.cpumasks[type]);
}

void __init housekeeping_init(void)
{
	housekeeping_initialized = true;
	if (!housekeeping.flags)
		return;
	static_branch_enable(&housekeeping_overridden);
	if (housekeeping.flags & HK_FLAG_TICK)
		sched_tick_offload_init();
	for (int type = 0; type < HK_TYPE_MAX; type++) {
		if (housekeeping.flags & (1UL << type))
			WARN_ON_ONCE(cpumask_empty(housekeeping.cpumasks[type]));
	}
}

} // extern "C"

/* Allocates and fills the masks of the kinds in flags that have none. */
static bool housekeeping_setup_types(unsigned long flags, const struct cpumask *staging)
{
	for (int type = 0; type < HK_TYPE_MAX; type++) {
		if (!(flags & (1UL << type)) || housekeeping.cpumasks[type])
			continue;
		alloc_bootmem_cpumask_var(&housekeeping.cpumasks[type]);
		cpumask_copy(housekeeping.cpumasks[type], staging);
	}
	return true;
}

static int __init housekeeping_setup(char *str, unsigned long flags)
{
	cpumask_var_t non_housekeeping_mask, housekeeping_staging;
	unsigned int first_cpu;
	int err = 0;

	/* The options are parsed before the page allocator runs. */
	alloc_bootmem_cpumask_var(&non_housekeeping_mask);
	alloc_bootmem_cpumask_var(&housekeeping_staging);
	cpumask_clear(non_housekeeping_mask);
	if (cpulist_parse(str, non_housekeeping_mask) < 0) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		goto out;
	}

	cpumask_andnot(housekeeping_staging, cpu_possible_mask, non_housekeeping_mask);
	first_cpu = cpumask_first_and(cpu_present_mask, housekeeping_staging);
	if (first_cpu >= nr_cpu_ids || first_cpu >= setup_max_cpus) {
		/* Someone must keep house: the boot CPU. */
		unsigned int boot = (unsigned int)smp_processor_id();

		__cpumask_set_cpu(boot, housekeeping_staging);
		__cpumask_clear_cpu(boot, non_housekeeping_mask);
		if (!housekeeping.flags)
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", boot);
	}

	if (cpumask_empty(non_housekeeping_mask))
		goto out;

	if (housekeeping.flags) {
		/* The second option: the kinds both restrict must agree. */
		unsigned long shared = housekeeping.flags & flags;

		for (int type = 0; type < HK_TYPE_MAX; type++) {
			if ((shared & (1UL << type)) && !cpumask_equal(housekeeping_staging, housekeeping.cpumasks[type])) {
				pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
				goto out;
			}
		}
	}
	if (!housekeeping_setup_types(flags, housekeeping_staging))
		goto out;

	if ((flags & HK_FLAG_TICK) && !(housekeeping.flags & HK_FLAG_TICK))
		tick_nohz_full_setup(non_housekeeping_mask);

	housekeeping.flags |= flags;
	err = 1;
out:
	free_bootmem_cpumask_var(housekeeping_staging);
	free_bootmem_cpumask_var(non_housekeeping_mask);
	return err;
}

extern "C" int __init housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_setup(str, HK_FLAG_NOHZ_FULL);
}
__setup("nohz_full=", housekeeping_nohz_full_setup);

namespace {

struct isolcpus_flag {
	const char *text;
	unsigned int flags;
};

constexpr isolcpus_flag isolcpus_flags[] = {
	{ "nohz,", HK_FLAG_TICK },
	{ "domain,", HK_FLAG_DOMAIN },
	{ "managed_irq,", HK_FLAG_MANAGED_IRQ },
};

} // namespace

extern "C" int __init housekeeping_isolcpus_setup(char *str)
{
	unsigned long flags = 0;
	bool illegal = false;
	char *par;
	int len;

	while (isalpha(*str)) {
		bool known = false;

		for (const isolcpus_flag &f : isolcpus_flags) {
			size_t n = strlen(f.text);

			if (!strncmp(str, f.text, n)) {
				str += n;
				flags |= f.flags;
				known = true;
				break;
			}
		}
		if (known)
			continue;

		/* An unknown word of letters (and "_") is skipped; anything else
		 * rejects the option. */
		par = str;
		while (*str && *str != ',') {
			if (!isalpha(*str) && *str != '_')
				illegal = true;
			str++;
		}
		len = (int)(str - par);
		if (illegal) {
			pr_warn("isolcpus: Invalid flag %.*s\n", len, par);
			return 0;
		}
		pr_info("isolcpus: Skipped unknown flag %.*s\n", len, par);
		if (*str)
			str++;
	}

	if (!flags)
		flags = HK_FLAG_DOMAIN;
	return housekeeping_setup(str, flags);
}
__setup("isolcpus=", housekeeping_isolcpus_setup);
