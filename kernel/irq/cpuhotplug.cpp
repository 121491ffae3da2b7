// Interrupt lines and CPU hot-plug. A CPU going offline moves every line
// that targets it to the CPUs left; a managed line whose CPUs are all gone
// is shut down instead and keeps its affinity, so that it starts again
// when one of them comes back.
//
// The offline walk runs on the dying CPU with interrupts off, after the
// CPU left the online mask, and takes only descriptor locks. The online
// callback runs in the hot-plug thread and takes the sparse lock first,
// then each descriptor lock.
#define pr_fmt(fmt) fmt

#include <arch/hw_irq.h>
#include <korvu/cpumask.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched/isolation.h>
#include <korvu/smp.h>

#include "internals.h"

/* Whether the line targets this CPU, or targets only CPUs that are all
 * offline now (which happens when an earlier move was not finished). */
static bool irq_needs_fixup(struct irq_data *d)
{
	const struct cpumask *m = irq_data_get_effective_affinity_mask(d);
	unsigned int cpu = smp_processor_id();

	if (cpumask_empty(m))
		m = irq_data_get_affinity_mask(d);

	bool others = cpumask_first(m) != cpu || cpumask_next((int)cpu, m) < nr_cpu_ids;

	if (others && !cpumask_intersects(m, cpu_online_mask)) {
		pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
			cpumask_pr_args(m), d->irq, cpu);
		return true;
	}
	return cpumask_test_cpu(cpu, m);
}

/* Moves one line off this CPU; true when it lost its affinity on the
 * way. Descriptor lock held. */
static bool migrate_one_irq(struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(fail_rs, 5 * HZ, 10);
	struct irq_data *d = irq_desc_get_irq_data(desc);
	struct irq_chip *chip = irq_data_get_irq_chip(d);
	const struct cpumask *affinity;
	bool maskchip, brokeaff = false;
	int err;

	if (!chip || !chip->irq_set_affinity) {
		pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
		return false;
	}

	/* Finish a half-done vector move first: its old vector may sit on
	 * this CPU. */
	irq_force_complete_move(desc);

	if (irqd_is_per_cpu(d) || !irqd_is_started(d) || !irq_needs_fixup(d)) {
		irq_fixup_move_pending(desc, false);
		return false;
	}

	/* A usable pending change is where the line was going anyway. */
	if (irq_fixup_move_pending(desc, true))
		affinity = desc->pending_mask;
	else
		affinity = irq_data_get_affinity_mask(d);

	maskchip = !irqd_can_move_in_process_context(d) && !irqd_irq_masked(d);
	if (maskchip && chip->irq_mask)
		chip->irq_mask(d);

	if (!cpumask_intersects(affinity, cpu_online_mask)) {
		/* A managed line waits, shut down, for one of its CPUs. */
		if (irqd_affinity_is_managed(d)) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			irq_shutdown_and_deactivate(desc);
			return false;
		}
		affinity = cpu_online_mask;
		brokeaff = true;
	}

	err = irq_do_set_affinity(d, affinity, false);
	/* No vector free on the requested CPUs: any online CPU will do. */
	if (err == -ENOSPC && !irqd_affinity_is_managed(d) && affinity != cpu_online_mask) {
		pr_debug("IRQ%u: set affinity failed for %*pbl, re-try with online CPUs\n", d->irq,
			 cpumask_pr_args(affinity));
		affinity = cpu_online_mask;
		brokeaff = true;
		err = irq_do_set_affinity(d, affinity, false);
	}
	if (err) {
		if (__ratelimit(&fail_rs))
			pr_warn("IRQ%u: set affinity failed(%d).\n", d->irq, err);
		brokeaff = false;
	}

	if (maskchip && chip->irq_unmask)
		chip->irq_unmask(d);
	return brokeaff;
}

/* Whether a single-target managed line should move to cpu, a
 * housekeeping CPU coming online, away from isolated CPUs. */
static bool hk_should_isolate(struct irq_data *data, unsigned int cpu)
{
	const struct cpumask *hk_mask;

	if (!housekeeping_enabled(HK_TYPE_MANAGED_IRQ))
		return false;
	hk_mask = housekeeping_cpumask(HK_TYPE_MANAGED_IRQ);
	if (cpumask_subset(irq_data_get_effective_affinity_mask(data), hk_mask))
		return false;
	return cpumask_test_cpu(cpu, hk_mask);
}

/* Descriptor lock held. */
static void irq_restore_affinity_of_irq(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *data = irq_desc_get_irq_data(desc);
	const struct cpumask *affinity = irq_data_get_affinity_mask(data);

	if (!irqd_affinity_is_managed(data) || !desc->action || !irq_data_get_irq_chip(data) ||
	    !cpumask_test_cpu(cpu, affinity))
		return;
	/* Suspended lines come back through resume. */
	if (desc->istate & IRQS_SUSPENDED)
		return;

	if (irqd_is_managed_and_shutdown(data))
		irq_startup(desc, IRQ_RESEND, IRQ_START_COND);

	/* A single-target line already sits on a CPU of its mask. */
	if (!irqd_is_single_target(data) || hk_should_isolate(data, cpu))
		irq_set_affinity_locked(data, affinity, false);
}

extern "C" {

void irq_migrate_all_off_this_cpu(void)
{
	static DEFINE_RATELIMIT_STATE(broken_rs, 5 * HZ, 10);

	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		bool affinity_broken;

		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		affinity_broken = migrate_one_irq(desc);
		raw_spin_unlock(&desc->lock);

		if (affinity_broken && __ratelimit(&broken_rs))
			pr_debug("IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
	}
}

int irq_affinity_online_cpu(unsigned int cpu)
{
	irq_lock_sparse();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		irq_restore_affinity_of_irq(desc, cpu);
		raw_spin_unlock_irq(&desc->lock);
	}
	irq_unlock_sparse();
	return 0;
}

/* Before a kexec jump nothing may interrupt the new kernel's start: end
 * what is in service and mask everything. The state words stay as they
 * are. */
void machine_kexec_mask_interrupts(void)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		struct irq_data *d;
		struct irq_chip *chip;

		if (!desc)
			continue;
		d = irq_desc_get_irq_data(desc);
		chip = irq_desc_get_chip(desc);
		if (!chip)
			continue;
		if (chip->irq_eoi && irqd_irq_inprogress(d))
			chip->irq_eoi(d);
		if (chip->irq_mask)
			chip->irq_mask(d);
		if (chip->irq_disable && !irqd_irq_disabled(d))
			chip->irq_disable(d);
	}
}

} // extern "C"
