// The cluster x2APIC driver: logical destination mode, in which one
// message reaches any set of the up to 16 processors of one cluster. A
// processor's logical ID is its cluster (APIC ID >> 4) in the upper half
// and one bit for its place in the cluster (APIC ID & 0xf) in the lower.
//
// The processors of one cluster share one cpumask (cluster_masks) of those
// that are online; the send path merges all targets of a cluster into one
// message with it. Mask pointers are written only by the prepare step of
// processor bring-up, which the hot-plug core serialises; the bits are set
// and cleared atomically because processors of one cluster come up in
// parallel.
//
// Until the x2APIC hot-plug state: x2apic_prepare_cpu and x2apic_dead_cpu
// are not registered as the state "x86/x2apic:prepare"; the probe runs the
// prepare step itself, for the processors up at that time (the boot
// processor).
#include <arch/apic.h>
#include <arch/smp.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/topology.h>

extern "C" {

/* One logical ID per processor, filled by the prepare step. */
u32 *x86_cpu_to_logical_apicid;

static DEFINE_PER_CPU(struct cpumask *, cluster_masks);
static DEFINE_PER_CPU(cpumask_var_t, ipi_mask);

} // extern "C"

static int x2apic_acpi_madt_oem_check(char *oem_id, char *oem_table_id) { return x2apic_enabled(); }

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = x86_cpu_to_logical_apicid[cpu];

	/* x2APIC MSR writes are not ordered with earlier stores. */
	weak_wrmsr_fence();
	__x2apic_send_IPI_dest(dest, vector, APIC_DEST_LOGICAL);
}

static void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, u32 apic_dest)
{
	unsigned int cpu, clustercpu;
	struct cpumask *tmpmsk;
	unsigned long flags;
	u32 dest;

	weak_wrmsr_fence();
	local_irq_save(flags);

	tmpmsk = this_cpu_read(ipi_mask);
	cpumask_copy(tmpmsk, mask);
	if (apic_dest != APIC_DEST_ALLINC)
		__cpumask_clear_cpu(smp_processor_id(), tmpmsk);

	/* One message per cluster, addressed to all its targets at once. */
	for_each_cpu(cpu, tmpmsk) {
		struct cpumask *cmsk = per_cpu(cluster_masks, cpu);

		dest = 0;
		for_each_cpu_and(clustercpu, tmpmsk, cmsk)
			dest |= x86_cpu_to_logical_apicid[clustercpu];
		if (!dest)
			continue;
		__x2apic_send_IPI_dest(dest, vector, APIC_DEST_LOGICAL);
		cpumask_andnot(tmpmsk, tmpmsk, cmsk);
	}

	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLINC);
}

static void x2apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLBUT);
}

static u32 x2apic_calc_apicid(unsigned int cpu) { return x86_cpu_to_logical_apicid[cpu]; }

static void init_x2apic_ldr(void)
{
	struct cpumask *cmsk = this_cpu_read(cluster_masks);

	BUG_ON(!cmsk);
	cpumask_set_cpu(smp_processor_id(), cmsk);
}

/* Gives cmsk to every present processor of cluster other than cpu. */
static void prefill_clustermask(struct cpumask *cmsk, unsigned int cpu, u32 cluster)
{
	unsigned int cpu_i;

	for_each_present_cpu(cpu_i) {
		struct cpumask **cpu_cmsk = &per_cpu(cluster_masks, cpu_i);
		u32 apicid = apic->cpu_present_to_apicid((int)cpu_i);

		if (apicid == BAD_APICID || cpu_i == cpu || apic_cluster(apicid) != cluster)
			continue;
		if (WARN_ON_ONCE(*cpu_cmsk == cmsk))
			continue;
		/* One mask per cluster: another one here breaks the design. */
		BUG_ON(*cpu_cmsk);
		*cpu_cmsk = cmsk;
	}
}

static int alloc_clustermask(unsigned int cpu, u32 cluster, int node)
{
	struct cpumask *cmsk = nullptr;
	unsigned int cpu_i;

	if (per_cpu(cluster_masks, cpu))
		return 0;

	/* A processor added after boot joins the mask its cluster already
	 * has, if any of its siblings was brought up. */
	if (system_state >= SYSTEM_RUNNING) {
		for_each_possible_cpu(cpu_i) {
			u32 apicid = apic->cpu_present_to_apicid((int)cpu_i);

			if (apicid != BAD_APICID && apic_cluster(apicid) == cluster) {
				cmsk = per_cpu(cluster_masks, cpu_i);
				if (cmsk)
					break;
			}
		}
	}
	if (!cmsk) {
		cmsk = (struct cpumask *)kzalloc_node(sizeof(*cmsk), GFP_KERNEL, node);
		if (!cmsk)
			return -ENOMEM;
	}

	per_cpu(cluster_masks, cpu) = cmsk;
	prefill_clustermask(cmsk, cpu, cluster);
	return 0;
}

extern "C" {

int x2apic_prepare_cpu(unsigned int cpu)
{
	u32 phys_apicid = apic->cpu_present_to_apicid((int)cpu);
	u32 cluster = apic_cluster(phys_apicid);
	int node = cpu_to_node(cpu);

	x86_cpu_to_logical_apicid[cpu] = x2apic_logical_id(phys_apicid);

	if (alloc_clustermask(cpu, cluster, node) < 0)
		return -ENOMEM;
	if (!zalloc_cpumask_var_node(&per_cpu(ipi_mask, cpu), GFP_KERNEL, node))
		return -ENOMEM;
	return 0;
}

int x2apic_dead_cpu(unsigned int dead_cpu)
{
	struct cpumask *cmsk = per_cpu(cluster_masks, dead_cpu);

	if (cmsk)
		cpumask_clear_cpu(dead_cpu, cmsk);
	free_cpumask_var(per_cpu(ipi_mask, dead_cpu));
	per_cpu(ipi_mask, dead_cpu) = nullptr;
	return 0;
}

} // extern "C"

static int x2apic_cluster_probe(void)
{
	u32 slots;

	if (!x2apic_mode)
		return 0;

	slots = max_t(u32, 16, nr_cpu_ids);
	x86_cpu_to_logical_apicid = (u32 *)kcalloc(slots, sizeof(u32), GFP_KERNEL);
	if (!x86_cpu_to_logical_apicid)
		return 0;

	if (x2apic_prepare_cpu(smp_processor_id()) < 0) {
		pr_err("Failed to register X2APIC_PREPARE\n");
		kfree(x86_cpu_to_logical_apicid);
		x86_cpu_to_logical_apicid = nullptr;
		return 0;
	}
	init_x2apic_ldr();
	return 1;
}

extern "C" {

struct apic apic_x2apic_cluster = {
	.eoi = native_apic_msr_eoi,
	.native_eoi = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,

	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,

	.disable_esr = 0,
	.dest_mode_logical = 1,
	.x2apic_set_max_apicid = 1,
	.nmi_to_offline_cpu = 1,

	.calc_dest_apicid = x2apic_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,

	.max_apic_id = 0xFFFFFFFFu,
	.probe = x2apic_cluster_probe,
	.acpi_madt_oem_check = x2apic_acpi_madt_oem_check,

	.init_apic_ldr = init_x2apic_ldr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = x2apic_get_apic_id,

	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,

	.name = "cluster x2apic",
};

} // extern "C"
