// Per-CPU areas: one copy of the per-CPU load image for every possible
// processor, each reached through __per_cpu_offset and, on its own
// processor, through the GS base.
#define pr_fmt(fmt) "setup_percpu: " fmt

#include <arch/cpu.h>
#include <arch/current.h>
#include <arch/desc.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/nodemask.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>

extern "C" {

unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, this_cpu_off);

DEFINE_PER_CPU_READ_MOSTLY(u32, x86_cpu_to_apicid) = BAD_APICID;
DEFINE_PER_CPU_READ_MOSTLY(u32, x86_cpu_to_acpiid) = ~0U;
DEFINE_PER_CPU_READ_MOSTLY(int, x86_cpu_to_node_map);

/* Non-null until the per-CPU copies take over. */
u32 *x86_cpu_to_apicid_early_ptr = x86_cpu_to_apicid_early_map;
u32 *x86_cpu_to_acpiid_early_ptr = x86_cpu_to_acpiid_early_map;
int *x86_cpu_to_node_map_early_ptr = x86_cpu_to_node_map_early_map;

int early_cpu_to_node(int cpu)
{
	if (x86_cpu_to_node_map_early_ptr)
		return x86_cpu_to_node_map_early_ptr[cpu];
	return per_cpu(x86_cpu_to_node_map, cpu);
}

static int pcpu_cpu_to_node(int cpu) { return early_cpu_to_node(cpu); }

static int pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	return early_cpu_to_node(from) == early_cpu_to_node(to) ? 10 : 20;
}

void __init setup_per_cpu_areas(void)
{
	unsigned long delta;
	unsigned int cpu;
	int rc = -EINVAL;

	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n", NR_CPUS,
		nr_cpumask_bits, nr_cpu_ids, nr_node_ids);

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE,
					    PMD_ATOM_SIZE, pcpu_cpu_distance, pcpu_cpu_to_node);
		if (rc < 0)
			pr_warn("%s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_cpu_to_node);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for_each_possible_cpu(cpu) {
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		per_cpu(pcpu_hot.cpu_number, cpu) = cpu;
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_map[cpu];
		per_cpu(x86_cpu_to_acpiid, cpu) = x86_cpu_to_acpiid_early_map[cpu];
		per_cpu(x86_cpu_to_node_map, cpu) = x86_cpu_to_node_map_early_map[cpu];

		/* The boot processor leaves the load image at once. */
		if (!cpu)
			switch_gdt_and_percpu_base(cpu);
	}

	x86_cpu_to_apicid_early_ptr = nullptr;
	x86_cpu_to_acpiid_early_ptr = nullptr;
	x86_cpu_to_node_map_early_ptr = nullptr;

	/* The processors of each node, and the set of processors whose
	 * relation masks are linked. */
	setup_node_to_cpumask_map();
	setup_cpu_local_masks();
}

} // extern "C"
