// The x86 vector domain: the root of every interrupt hierarchy on x86.
//
// It owns the per-CPU vector space through the vector matrix, gives each
// interrupt a vector and a target CPU when the interrupt is activated (or
// at once, for fixed interrupts), moves interrupts between CPUs with a
// two-phase protocol that keeps the old vector alive until the first
// interrupt arrives on the new one, frees old vectors on their CPU, and
// keeps the matrix in step with CPU hot-plug. Its chip, "APIC", sits at
// the root level of every hierarchy.
//
// vector_lock serialises the matrix, every apic_chip_data, every CPU's
// vector_irq table and cleanup list. It is innermost: a descriptor lock is
// taken before it. Paths that may run with interrupts on take it with
// interrupts saved and disabled; the affinity and acknowledge paths
// already run with them off. The entry code reads vector_irq of its own
// CPU without the lock: a slot changes only under the lock, and an old
// vector's slot is emptied only after an interrupt was seen on the new
// vector (or its CPU is offline), so an interrupt in flight on the old
// vector still finds its descriptor.
//
// Provisional: the trace events join with their subsystem.
#define pr_fmt(fmt) fmt

#include <arch/apic.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io_apic.h>
#include <arch/irq_vectors.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/jiffies.h>
#include <korvu/timer.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/list.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include <arch/desc.h>

/* The vector-domain level of one interrupt. */
struct apic_chip_data {
	struct irq_cfg hw_irq_cfg;
	unsigned int vector;
	unsigned int prev_vector;
	unsigned int cpu;
	unsigned int prev_cpu;
	unsigned int irq;
	struct hlist_node clist;
	unsigned int move_in_progress : 1, is_managed : 1, can_reserve : 1, has_reserved : 1;
};

/* Old vectors waiting to be freed on this CPU, and the pinned timer that
 * frees them there at the next jiffy. */
struct vector_cleanup {
	struct hlist_head head;
	struct timer_list timer;
};

static void vector_cleanup_callback(struct timer_list *tmr);

extern "C" {

struct irq_domain *x86_vector_domain;

static DEFINE_RAW_SPINLOCK(vector_lock);
static cpumask_var_t vector_searchmask;
static struct irq_matrix *vector_matrix;
static DEFINE_PER_CPU(struct vector_cleanup, vector_cleanup) = {
	.head = HLIST_HEAD_INIT,
	.timer = {
		.entry = { .next = nullptr, .pprev = nullptr },
		.expires = 0,
		.function = vector_cleanup_callback,
		.flags = TIMER_PINNED,
	},
};

} // extern "C"

static struct apic_chip_data *apic_chip_data(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	return (struct apic_chip_data *)irqd->chip_data;
}

static struct apic_chip_data *alloc_apic_chip_data(int node)
{
	auto *apicd = (struct apic_chip_data *)kzalloc_node(sizeof(struct apic_chip_data), GFP_KERNEL, node);

	if (apicd)
		INIT_HLIST_NODE(&apicd->clist);
	return apicd;
}

static void set_effective_cpu(struct irq_data *irqd, unsigned int cpu)
{
	struct cpumask *eff = irqd->common->effective_affinity;

	cpumask_clear(eff);
	cpumask_set_cpu(cpu, eff);
}

/* What the upper levels program: vector and destination, and the one CPU
 * the interrupt now targets. */
static void apic_update_irq_cfg(struct irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	lockdep_assert_held(&vector_lock);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	set_effective_cpu(irqd, cpu);
}

static void apic_update_vector(struct irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	struct irq_desc *desc = irq_data_to_desc(irqd);
	bool managed = irqd_affinity_is_managed(irqd);

	lockdep_assert_held(&vector_lock);

	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		/* On an online CPU the old vector stays until the first
		 * interrupt arrives on the new one; an offline CPU cannot
		 * clean up and receives nothing any more. */
		if (cpu_online(apicd->cpu)) {
			apicd->move_in_progress = true;
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
			WARN_ON_ONCE(apicd->cpu == newcpu);
		} else {
			irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		}
	}

	apicd->vector = newvec;
	apicd->cpu = newcpu;
	BUG_ON(!IS_ERR_OR_NULL(per_cpu(vector_irq, newcpu)[newvec]));
	per_cpu(vector_irq, newcpu)[newvec] = desc;
}

/* A device that fires before it is started delivers into a harmless
 * vector. */
static void vector_assign_managed_shutdown(struct irq_data *irqd)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);

	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static int reserve_managed_vector(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&vector_lock, flags);
	apicd->is_managed = true;
	ret = irq_matrix_reserve_managed(vector_matrix, affmsk);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void reserve_irq_vector_locked(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irqd_set(irqd, IRQD_CAN_RESERVE);
	vector_assign_managed_shutdown(irqd);
}

static int reserve_irq_vector(struct irq_data *irqd)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	reserve_irq_vector_locked(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 0;
}

static int assign_vector_locked(struct irq_data *irqd, const struct cpumask *dest)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool resvd = apicd->has_reserved;
	unsigned int cpu = apicd->cpu;
	int vector = (int)apicd->vector;

	lockdep_assert_held(&vector_lock);

	if (vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	/* A new vector now would leave the old one stale, or corrupt the
	 * cleanup list it is queued on. */
	if (apicd->move_in_progress || !hlist_unhashed(&apicd->clist))
		return -EBUSY;

	vector = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, (unsigned int)vector, cpu);
	apic_update_irq_cfg(irqd, (unsigned int)vector, cpu);
	return 0;
}

static int assign_irq_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&vector_lock, flags);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	ret = assign_vector_locked(irqd, vector_searchmask);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

/* The affinity within the node, the affinity, the node, anything. */
static int assign_irq_vector_any_locked(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	int node = (int)irq_data_get_node(irqd);

	if (node != NUMA_NO_NODE) {
		cpumask_and(vector_searchmask, cpumask_of_node(node), affmsk);
		if (!assign_vector_locked(irqd, vector_searchmask))
			return 0;
	}
	cpumask_and(vector_searchmask, affmsk, cpu_online_mask);
	if (!assign_vector_locked(irqd, vector_searchmask))
		return 0;
	if (node != NUMA_NO_NODE) {
		if (!assign_vector_locked(irqd, cpumask_of_node(node)))
			return 0;
	}
	return assign_vector_locked(irqd, cpu_online_mask);
}

static int assign_irq_vector_policy(struct irq_data *irqd, struct irq_alloc_info *info)
{
	if (irqd_affinity_is_managed(irqd))
		return reserve_managed_vector(irqd);
	if (info && info->mask)
		return assign_irq_vector(irqd, info->mask);
	/* The vector is assigned when the interrupt is started. */
	return reserve_irq_vector(irqd);
}

static int assign_managed_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned int cpu;
	int vector;

	cpumask_and(vector_searchmask, dest, affmsk);
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, vector_searchmask))
		return 0;
	vector = irq_matrix_alloc_managed(vector_matrix, vector_searchmask, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, (unsigned int)vector, cpu);
	apic_update_irq_cfg(irqd, (unsigned int)vector, cpu);
	return 0;
}

static void clear_irq_vector(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool managed = irqd_affinity_is_managed(irqd);
	unsigned int vector = apicd->vector;

	lockdep_assert_held(&vector_lock);

	if (!vector)
		return;
	per_cpu(vector_irq, apicd->cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->cpu, vector, managed);
	apicd->vector = 0;

	vector = apicd->prev_vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->prev_cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->prev_cpu, vector, managed);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
	hlist_del_init(&apicd->clist);
}

static void x86_vector_deactivate(struct irq_domain *dom, struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	/* Fixed interrupts keep their vector; reserved ones have none. */
	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;

	raw_spin_lock_irqsave(&vector_lock, flags);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

static int activate_reserved(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int ret;

	ret = assign_irq_vector_any_locked(irqd);
	if (!ret) {
		apicd->has_reserved = false;
		/* The core cleared IRQD_CAN_RESERVE: this interrupt must keep
		 * its vector from now on. */
		if (!irqd_can_reserve(irqd))
			apicd->can_reserve = false;
	}
	if (!cpumask_subset(irq_data_get_effective_affinity_mask(irqd), irq_data_get_affinity_mask(irqd)))
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	return ret;
}

static int activate_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	int ret;

	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	if (WARN_ON_ONCE(cpumask_empty(vector_searchmask))) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}
	ret = assign_managed_vector(irqd, vector_searchmask);
	if (WARN_ON_ONCE(ret < 0))
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	return ret;
}

static int x86_vector_activate(struct irq_domain *dom, struct irq_data *irqd, bool reserve)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	if (!apicd->can_reserve && !apicd->is_managed)
		assign_irq_vector_any_locked(irqd);
	else if (reserve || irqd_is_managed_and_shutdown(irqd))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void vector_free_reserved_and_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	if (apicd->has_reserved)
		irq_matrix_remove_reserved(vector_matrix);
	if (apicd->is_managed)
		irq_matrix_remove_managed(vector_matrix, dest);
}

static void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, virq + i);
		struct apic_chip_data *apicd;
		unsigned long flags;

		if (!irqd || !irqd->chip_data)
			continue;
		raw_spin_lock_irqsave(&vector_lock, flags);
		clear_irq_vector(irqd);
		vector_free_reserved_and_managed(irqd);
		apicd = (struct apic_chip_data *)irqd->chip_data;
		irq_domain_reset_irq_data(irqd);
		raw_spin_unlock_irqrestore(&vector_lock, flags);
		kfree(apicd);
	}
}

/* A legacy interrupt keeps its ISA vector on CPU 0 when it is already
 * running (the timer the 8259 set-up started); otherwise it becomes an
 * ordinary reservable interrupt. Returns whether it is done. */
static bool vector_configure_legacy(unsigned int virq, struct irq_data *irqd, struct apic_chip_data *apicd)
{
	unsigned long flags;
	bool realloc = false;

	apicd->vector = ISA_IRQ_VECTOR(virq);
	apicd->cpu = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	if (irqd_is_activated(irqd)) {
		apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
	} else {
		apicd->can_reserve = true;
		irqd_set(irqd, IRQD_CAN_RESERVE);
		clear_irq_vector(irqd);
		realloc = true;
	}
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return !realloc;
}

static int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;
	unsigned int i;
	int err;

	if (apic_is_disabled)
		return -ENXIO;
	/* The cascade is never an interrupt of its own. */
	if (WARN_ON_ONCE(info && (info->flags & X86_IRQ_ALLOC_LEGACY) && virq == PIC_CASCADE_IR))
		return -EINVAL;

	for (i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		struct apic_chip_data *apicd;

		BUG_ON(!irqd);
		WARN_ON_ONCE(irqd->chip_data);
		apicd = alloc_apic_chip_data((int)irq_data_get_node(irqd));
		if (!apicd) {
			err = -ENOMEM;
			goto error;
		}

		apicd->irq = virq + i;
		irqd->chip = &lapic_controller;
		irqd->chip_data = apicd;
		irqd->hwirq = virq + i;
		irqd_set(irqd, IRQD_SINGLE_TARGET | IRQD_HANDLE_ENFORCE_IRQCTX | IRQD_AFFINITY_ON_ACTIVATE);

		if (info && (info->flags & X86_IRQ_ALLOC_LEGACY)) {
			if (vector_configure_legacy(virq + i, irqd, apicd))
				continue;
		}

		err = assign_irq_vector_policy(irqd, info);
		if (err) {
			irqd->chip_data = nullptr;
			kfree(apicd);
			goto error;
		}
	}
	return 0;

error:
	x86_vector_free_irqs(domain, virq, i);
	return err;
}

/* I/O APICs and the HPET hang below the vector domain unless interrupt
 * remapping is in use, which is what APIC IDs above 15 bits require. */
static int x86_vector_select(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	if (apic->max_apic_id >= 32768)
		return 0;
	return x86_fwspec_is_ioapic(fwspec) || x86_fwspec_is_hpet(fwspec);
}

static const struct irq_domain_ops x86_vector_domain_ops = {
	.select = x86_vector_select,
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};

static int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool force)
{
	int err;

	if (WARN_ON_ONCE(!irqd_is_activated(irqd)))
		return -EIO;

	/* The caller holds the descriptor lock with interrupts off. */
	raw_spin_lock(&vector_lock);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	if (irqd_affinity_is_managed(irqd))
		err = assign_managed_vector(irqd, vector_searchmask);
	else
		err = assign_vector_locked(irqd, vector_searchmask);
	raw_spin_unlock(&vector_lock);
	return err ? err : IRQ_SET_MASK_OK;
}

static int apic_retrigger_irq(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	__apic_send_IPI((int)apicd->cpu, (int)apicd->vector);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

static void x86_vector_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(data), msg, false);
}

extern "C" {

struct irq_chip lapic_controller = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
	.irq_compose_msi_msg = x86_vector_msi_compose_msg,
};

struct irq_cfg *irqd_cfg(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq) { return irqd_cfg(irq_get_irq_data(irq)); }

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

void lock_vector_lock(void) { raw_spin_lock(&vector_lock); }

void unlock_vector_lock(void) { raw_spin_unlock(&vector_lock); }

/* An affinity change that waited for this interrupt is applied now. */
void apic_ack_irq(struct irq_data *irqd)
{
	irq_move_irq(irqd);
	apic_eoi();
}

void apic_ack_edge(struct irq_data *irqd)
{
	irq_complete_move(irqd_cfg(irqd));
	apic_ack_irq(irqd);
}

/* ---- start-up ---- */

int __init arch_probe_nr_irqs(void)
{
	int nr;

	if (nr_irqs > (int)(NR_VECTORS * nr_cpu_ids))
		nr_irqs = NR_VECTORS * nr_cpu_ids;

	nr = (int)(gsi_top + nr_legacy_irqs()) + 8 * (int)nr_cpu_ids;
	if (gsi_top <= NR_IRQS_LEGACY)
		nr += 8 * (int)nr_cpu_ids;
	else
		nr += (int)gsi_top * 16;
	if (nr < nr_irqs)
		nr_irqs = nr;

	return legacy_pic->probe();
}

int __init arch_early_irq_init(void)
{
	struct fwnode_handle *fn;
	struct irq_domain_info info = {};

	fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	info.fwnode = fn;
	info.hwirq_max = ~0UL;
	info.ops = &x86_vector_domain_ops;
	x86_vector_domain = irq_domain_instantiate(&info);
	BUG_ON(IS_ERR_OR_NULL(x86_vector_domain));
	irq_set_default_host(x86_vector_domain);

	BUG_ON(!alloc_cpumask_var(&vector_searchmask, GFP_KERNEL));
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);

	return arch_early_ioapic_init();
}

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	/* The 8259 may deliver it to any CPU: a system vector everywhere. */
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

void __init lapic_update_legacy_vectors(void)
{
	/* With I/O APICs the legacy vectors are ordinary vectors. */
	if (nr_ioapics)
		return;
	for (int i = 0; i < nr_legacy_irqs(); i++) {
		if (i != PIC_CASCADE_IR)
			lapic_assign_legacy_vector((unsigned int)i, true);
	}
}

void __init lapic_assign_system_vectors(void)
{
	unsigned int i, vector;

	for_each_set_bit(vector, system_vectors, NR_VECTORS)
		irq_matrix_assign_system(vector_matrix, vector, false);

	if (nr_legacy_irqs() > 1)
		lapic_assign_legacy_vector(PIC_CASCADE_IR, false);

	irq_matrix_online(vector_matrix);

	/* The legacy interrupts start on the boot CPU at their ISA vectors. */
	for (i = 0; i < (unsigned int)nr_legacy_irqs(); i++) {
		if (i != PIC_CASCADE_IR)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(i));
	}
}

/* ---- CPU hot-plug ---- */

/* Caller holds vector_lock. */
void lapic_online(void)
{
	lockdep_assert_held(&vector_lock);
	irq_matrix_online(vector_matrix);

	/* The 8259 may deliver legacy interrupts to any CPU. */
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++) {
		int isairq = (int)vector - ISA_IRQ_VECTOR(0);
		struct irq_desc *desc = VECTOR_UNUSED;

		if (isairq >= 0 && isairq < nr_legacy_irqs() && !test_bit(isairq, &io_apic_irqs))
			desc = irq_to_desc((unsigned int)isairq);
		this_cpu_write(vector_irq[vector], desc);
	}
}

} // extern "C"

static void free_moved_vector(struct apic_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;
	bool managed = apicd->is_managed;

	irq_matrix_free(vector_matrix, cpu, vector, managed);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	hlist_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
}

static bool vector_is_pending(unsigned int vector)
{
	u32 irr = apic_read(APIC_IRR + APIC_VECTOR_TO_REG_OFFSET(vector));

	return irr & (1u << APIC_VECTOR_TO_BIT_NUMBER(vector));
}

/* Caller holds vector_lock; re-arming under it keeps the pending check of
 * vector_free_moved_later exact. */
static void __vector_cleanup(struct vector_cleanup *cl, bool check_irr)
{
	struct apic_chip_data *apicd;
	struct hlist_node *tmp;
	bool rearm = false;

	lockdep_assert_held(&vector_lock);

	hlist_for_each_entry_safe(apicd, tmp, &cl->head, clist) {
		/* Still pending on this APIC: it must be delivered through the
		 * old vector first. */
		if (check_irr && vector_is_pending(apicd->prev_vector)) {
			pr_warn_once("Moved interrupt pending in old target APIC %u\n", apicd->irq);
			rearm = true;
			continue;
		}
		free_moved_vector(apicd);
	}
	if (rearm)
		mod_timer(&cl->timer, jiffies + 1);
}

/* The first interrupt on the new vector proves the move: free the old
 * vector on its CPU at the next jiffy there. */
static void vector_free_moved_later(struct apic_chip_data *apicd)
{
	unsigned int cpu = apicd->prev_cpu;

	raw_spin_lock(&vector_lock);
	apicd->move_in_progress = 0;
	if (cpu_online(cpu)) {
		struct vector_cleanup *cl = per_cpu_ptr(&vector_cleanup, cpu);

		hlist_add_head(&apicd->clist, &cl->head);
		if (!timer_pending(&cl->timer)) {
			cl->timer.expires = jiffies + 1;
			add_timer_on(&cl->timer, (int)cpu);
		}
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", apicd->irq, cpu);
		free_moved_vector(apicd);
	}
	raw_spin_unlock(&vector_lock);
}

/* Runs on the CPU that held the old vectors. */
static void vector_cleanup_callback(struct timer_list *tmr)
{
	struct vector_cleanup *cl = container_of(tmr, struct vector_cleanup, timer);

	raw_spin_lock_irq(&vector_lock);
	__vector_cleanup(cl, true);
	raw_spin_unlock_irq(&vector_lock);
}

extern "C" {

void irq_complete_move(struct irq_cfg *cfg)
{
	struct apic_chip_data *apicd;

	if (!cfg)
		return;
	apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);
	if (likely(!apicd->move_in_progress))
		return;
	/* Arriving on the old CPU proves nothing yet. */
	if (apicd->cpu == (unsigned int)smp_processor_id())
		vector_free_moved_later(apicd);
}

void vector_schedule_cleanup(struct irq_cfg *cfg)
{
	struct apic_chip_data *apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);

	if (apicd->move_in_progress)
		vector_free_moved_later(apicd);
}

void irq_force_complete_move(struct irq_desc *desc)
{
	unsigned int cpu = smp_processor_id();
	struct apic_chip_data *apicd;
	struct irq_data *irqd;
	unsigned int vector;

	irqd = irq_domain_get_irq_data(x86_vector_domain, irq_desc_get_irq(desc));
	if (!irqd)
		return;

	raw_spin_lock(&vector_lock);
	apicd = apic_chip_data(irqd);
	if (!apicd)
		goto unlock;
	vector = apicd->prev_vector;
	if (!vector || (apicd->cpu != cpu && apicd->prev_cpu != cpu))
		goto unlock;
	if (apicd->move_in_progress)
		pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", irqd->irq, vector);
	free_moved_vector(apicd);
unlock:
	raw_spin_unlock(&vector_lock);
}

void lapic_offline(void)
{
	struct vector_cleanup *cl = this_cpu_ptr(&vector_cleanup);

	lock_vector_lock();
	/* What was pending has just been forwarded by the interrupt fix-up. */
	__vector_cleanup(cl, false);
	irq_matrix_offline(vector_matrix);
	/* Pinned here, so its callback cannot be running now. */
	WARN_ON_ONCE(try_to_del_timer_sync(&cl->timer) < 0);
	WARN_ON_ONCE(!hlist_empty(&cl->head));
	unlock_vector_lock();
}

/* Whether this CPU's vectors fit on the others; managed vectors go down
 * with their last CPU and are not counted. */
int lapic_can_unplug_cpu(void)
{
	unsigned int rsvd, avl, tomove, cpu = smp_processor_id();
	int ret = 0;

	raw_spin_lock(&vector_lock);
	tomove = irq_matrix_allocated(vector_matrix);
	avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", cpu, tomove, avl);
		ret = -ENOSPC;
		goto out;
	}
	rsvd = irq_matrix_reserved(vector_matrix);
	if (avl < rsvd)
		pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
out:
	raw_spin_unlock(&vector_lock);
	return ret;
}

/* A one-parameter specifier naming the irqchip node "<prefix><n>" with
 * parameter n. */
static bool x86_fwspec_is(struct irq_fwspec *fwspec, const char *prefix)
{
	const char *fwname;
	size_t len = strlen(prefix);
	unsigned long n;

	if (fwspec->param_count != 1 || !is_fwnode_irqchip(fwspec->fwnode))
		return false;
	fwname = irqchip_fwnode_get_name(fwspec->fwnode);
	if (!fwname || strncmp(fwname, prefix, len))
		return false;
	if (kstrtoul(fwname + len, 10, &n))
		return false;
	return n == fwspec->param[0];
}

bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec) { return x86_fwspec_is(fwspec, "IO-APIC-"); }

bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec) { return x86_fwspec_is(fwspec, "HPET-MSI-"); }

} // extern "C"
