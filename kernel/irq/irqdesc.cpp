// Interrupt descriptors and the store of interrupt numbers.
//
// Every interrupt number in use has one descriptor in sparse_irqs, a maple
// tree from number to descriptor kept in RCU mode: the entry points look a
// number up without any lock, in interrupt context, so a descriptor taken
// out of the tree is freed only after a grace period. Writers (allocation,
// freeing) hold sparse_irq_lock, a mutex that is the tree's external lock;
// it is never taken in interrupt context.
//
// nr_irqs is one more than the highest number that may be in use: it
// starts at the build's NR_IRQS, the architecture may lower it at boot, and
// allocation raises it; it is never lowered after boot.
//
// Each descriptor's kobject is its /sys/kernel/irq/<n> directory, added
// once the "irq" base exists (irq_sysfs_init for the lines allocated
// before it, allocation for the later ones) and deleted when the number is
// freed; the kobject's last reference, dropped after the grace period,
// frees the descriptor. Its /proc/irq/<n> directory is kernel/irq/proc.cpp's.
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/kernel_stat.h>
#include <korvu/maple_tree.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>
#include <korvu/topology.h>

#include "internals.h"

extern "C" {

int nr_irqs = NR_IRQS;
cpumask_var_t irq_default_affinity;

/* Every CPU's count of the hard interrupts it took. */
DEFINE_PER_CPU(struct kernel_stat, kstat);

} // extern "C"

/* Writers of sparse_irqs; also held by readers that must not see a
 * descriptor vanish, and around sysfs set-up. */
static DEFINE_MUTEX(sparse_irq_lock);
static struct maple_tree sparse_irqs =
	MTREE_INIT(sparse_irqs, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN | MT_FLAGS_USE_RCU);

static void free_masks(struct irq_desc *desc)
{
	free_cpumask_var(desc->pending_mask);
	free_cpumask_var(desc->irq_common_data.affinity);
	free_cpumask_var(desc->irq_common_data.effective_affinity);
}

static bool alloc_masks(struct irq_desc *desc, int node)
{
	if (!zalloc_cpumask_var_node(&desc->irq_common_data.affinity, GFP_KERNEL, node))
		return false;
	if (!zalloc_cpumask_var_node(&desc->irq_common_data.effective_affinity, GFP_KERNEL, node)) {
		free_cpumask_var(desc->irq_common_data.affinity);
		return false;
	}
	if (!zalloc_cpumask_var_node(&desc->pending_mask, GFP_KERNEL, node)) {
		free_cpumask_var(desc->irq_common_data.effective_affinity);
		free_cpumask_var(desc->irq_common_data.affinity);
		return false;
	}
	return true;
}

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
			      const struct cpumask *affinity, struct module *owner)
{
	unsigned int cpu;

	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = (struct irq_chip *)&no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	irq_settings_clr_and_set(desc, ~0u, _IRQ_DEFAULT_INIT_FLAGS);
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
	irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->tot_count = 0;
	desc->name = nullptr;
	desc->owner = owner;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(desc->kstat_irqs, cpu)->cnt = 0;

	cpumask_copy(desc->irq_common_data.affinity, affinity ? affinity : irq_default_affinity);
	cpumask_clear(desc->pending_mask);
	desc->irq_common_data.node = node;
}

static void release_desc(struct irq_desc *desc);

static struct irq_desc *kobj_to_desc(struct kobject *kobj) { return container_of(kobj, struct irq_desc, kobj); }

static void irq_kobj_release(struct kobject *kobj) { release_desc(kobj_to_desc(kobj)); }

static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	const char *p = "";
	ssize_t ret = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		ret += sysfs_emit_at(buf, (int)ret, "%s%u", p, per_cpu_ptr(desc->kstat_irqs, cpu)->cnt);
		p = ",";
	}
	ret += sysfs_emit_at(buf, (int)ret, "\n");
	return ret;
}

/* The other files show a snapshot taken under the descriptor's lock. */
static ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	Guard<raw_spinlock_t, IrqSave> lock(&desc->lock);

	if (desc->irq_data.chip && desc->irq_data.chip->name)
		return sysfs_emit(buf, "%s\n", desc->irq_data.chip->name);
	return 0;
}

static ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	Guard<raw_spinlock_t, IrqSave> lock(&desc->lock);

	if (desc->irq_data.domain)
		return sysfs_emit(buf, "%lu\n", desc->irq_data.hwirq);
	return 0;
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	Guard<raw_spinlock_t, IrqSave> lock(&desc->lock);

	return sysfs_emit(buf, "%s\n", irqd_is_level_type(&desc->irq_data) ? "level" : "edge");
}

static ssize_t wakeup_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	Guard<raw_spinlock_t, IrqSave> lock(&desc->lock);

	return sysfs_emit(buf, "%s\n", irqd_is_wakeup_set(&desc->irq_data) ? "enabled" : "disabled");
}

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	Guard<raw_spinlock_t, IrqSave> lock(&desc->lock);

	if (desc->name)
		return sysfs_emit(buf, "%s\n", desc->name);
	return 0;
}

static ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	const char *p = "";
	ssize_t ret = 0;
	Guard<raw_spinlock_t, IrqSave> lock(&desc->lock);

	for (struct irqaction *action = desc->action; action; action = action->next) {
		ret += sysfs_emit_at(buf, (int)ret, "%s%s", p, action->name);
		p = ",";
	}
	if (ret)
		ret += sysfs_emit_at(buf, (int)ret, "\n");
	return ret;
}

static struct kobj_attribute per_cpu_count_attr = __ATTR_RO(per_cpu_count);
static struct kobj_attribute chip_name_attr = __ATTR_RO(chip_name);
static struct kobj_attribute hwirq_attr = __ATTR_RO(hwirq);
static struct kobj_attribute type_attr = __ATTR_RO(type);
static struct kobj_attribute wakeup_attr = __ATTR_RO(wakeup);
static struct kobj_attribute name_attr = __ATTR_RO(name);
static struct kobj_attribute actions_attr = __ATTR_RO(actions);

static struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
	&wakeup_attr.attr,	  &name_attr.attr,	&actions_attr.attr, nullptr,
};
static const struct attribute_group irq_attr_group = {.attrs = irq_attrs};
static const struct attribute_group *irq_groups[] = {&irq_attr_group, nullptr};

static const struct kobj_type irq_kobj_type = {
	.release = irq_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = irq_groups,
};

/* /sys/kernel/irq; nullptr until irq_sysfs_init. Under sparse_irq_lock. */
static struct kobject *irq_kobj_base;

/* Caller holds sparse_irq_lock. A line without a directory still works. */
static void irq_sysfs_add(unsigned int irq, struct irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
	else
		desc->istate |= IRQS_SYSFS;
}

static void irq_sysfs_del(struct irq_desc *desc)
{
	if (desc->istate & IRQS_SYSFS) {
		kobject_del(&desc->kobj);
		desc->istate &= ~IRQS_SYSFS;
	}
}

static struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags,
				   const struct cpumask *affinity, struct module *owner)
{
	struct irq_desc *desc = (struct irq_desc *)kzalloc_node(sizeof(*desc), GFP_KERNEL, node);

	if (!desc)
		return nullptr;
	desc->kstat_irqs = alloc_percpu(struct irqstat);
	if (!desc->kstat_irqs)
		goto err_desc;
	if (!alloc_masks(desc, node))
		goto err_kstat;

	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);
	desc_set_defaults(irq, desc, node, affinity, owner);
	irqd_set(&desc->irq_data, flags);
	irq_resend_init(desc);
	kobject_init(&desc->kobj, &irq_kobj_type);
	return desc;

err_kstat:
	free_percpu(desc->kstat_irqs);
err_desc:
	kfree(desc);
	return nullptr;
}

static void release_desc(struct irq_desc *desc)
{
	free_masks(desc);
	kfree(desc->percpu_enabled);
	free_percpu(desc->kstat_irqs);
	kfree(desc);
}

/* The directory is gone already; the last reference frees the descriptor. */
static void delayed_free_desc(struct rcu_head *rhp) { kobject_put(&container_of(rhp, struct irq_desc, rcu)->kobj); }

/* Caller holds sparse_irq_lock (or runs alone at boot). */
static int irq_insert_desc(unsigned int irq, struct irq_desc *desc)
{
	MA_STATE(mas, &sparse_irqs, irq, irq);

	return mas_store_gfp(&mas, desc, GFP_KERNEL);
}

static void delete_irq_desc(unsigned int irq)
{
	MA_STATE(mas, &sparse_irqs, irq, irq);

	mas_erase(&mas);
}

/* Caller holds sparse_irq_lock. Readers under RCU may still hold the
 * descriptor: it goes after a grace period. */
static void free_desc(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return;
	unregister_irq_proc(irq, desc);
	irq_sysfs_del(desc);
	delete_irq_desc(irq);
	call_rcu(&desc->rcu, delayed_free_desc);
}

/* The lowest free run of cnt numbers at or above from; -ENOSPC if none.
 * Caller holds sparse_irq_lock. */
static int irq_find_free_area(unsigned int from, unsigned int cnt)
{
	MA_STATE(mas, &sparse_irqs, 0, 0);

	if (mas_empty_area(&mas, from, IRQ_NUMBER_LIMIT, cnt))
		return -ENOSPC;
	return (int)mas.index;
}

static int alloc_descs(unsigned int start, unsigned int cnt, int node, const struct irq_affinity_desc *affinity,
		       struct module *owner)
{
	unsigned int i;

	/* Validate the whole array before anything exists. */
	if (affinity)
		for (i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;

	for (i = 0; i < cnt; i++) {
		const struct cpumask *mask = nullptr;
		unsigned int flags = 0;
		struct irq_desc *desc;

		if (affinity) {
			if (affinity[i].is_managed)
				flags = IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			flags |= IRQD_AFFINITY_SET;
			mask = &affinity[i].mask;
			node = cpu_to_node(cpumask_first(mask));
		}

		desc = alloc_desc(start + i, node, flags, mask, owner);
		if (!desc)
			goto err;
		/* A descriptor the tree could not take would be unreachable
		 * and never freed: the range fails instead. */
		if (WARN_ON(irq_insert_desc(start + i, desc))) {
			release_desc(desc);
			goto err;
		}
		irq_sysfs_add(start + i, desc);
	}
	return (int)start;

err:
	while (i--)
		free_desc(start + i);
	return -ENOMEM;
}

extern "C" {

struct irq_desc *irq_to_desc(unsigned int irq) { return (struct irq_desc *)mtree_load(&sparse_irqs, irq); }

unsigned int irq_get_next_irq(unsigned int offset)
{
	unsigned long index = offset;
	struct irq_desc *desc;

	rcu_read_lock();
	desc = (struct irq_desc *)mt_find(&sparse_irqs, &index, (unsigned long)nr_irqs);
	rcu_read_unlock();
	return desc ? irq_desc_get_irq(desc) : (unsigned int)nr_irqs;
}

void irq_lock_sparse(void) { mutex_lock(&sparse_irq_lock); }
void irq_unlock_sparse(void) { mutex_unlock(&sparse_irq_lock); }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	int start, ret;

	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = (unsigned int)irq;
	} else {
		/* Keep the numbers the platform's wired lines use free. */
		from = arch_dynirq_lower_bound(from);
	}

	mutex_lock(&sparse_irq_lock);
	start = irq_find_free_area(from, cnt);
	ret = -EEXIST;
	if (irq >= 0 && start != irq)
		goto unlock;
	if (start < 0) {
		ret = start;
		goto unlock;
	}
	if ((unsigned long)start + cnt > (unsigned long)nr_irqs) {
		if ((unsigned long)start + cnt > IRQ_NUMBER_LIMIT) {
			ret = -ENOMEM;
			goto unlock;
		}
		nr_irqs = start + (int)cnt;
	}
	ret = alloc_descs((unsigned int)start, cnt, node, affinity, owner);
unlock:
	mutex_unlock(&sparse_irq_lock);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= (unsigned int)nr_irqs || (unsigned long)from + cnt > (unsigned long)nr_irqs)
		return;

	mutex_lock(&sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	mutex_unlock(&sparse_irq_lock);
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return nullptr;
	if (check & IRQ_LOOKUP_CHECK) {
		bool percpu_devid = irq_settings_is_per_cpu_devid(desc);

		if ((check & IRQ_LOOKUP_PERCPU) ? !percpu_devid : percpu_devid)
			return nullptr;
	}
	if (bus)
		chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = (struct cpumask *)kzalloc(sizeof(*desc->percpu_enabled), GFP_KERNEL);
	if (!desc->percpu_enabled)
		return -ENOMEM;
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc)
		kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && desc->kstat_irqs ? per_cpu_ptr(desc->kstat_irqs, cpu)->cnt : 0;
}

unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask)
{
	unsigned int sum = 0;
	unsigned int cpu;

	/* Only lines delivered on several CPUs at once keep no total. */
	if (!irq_settings_is_per_cpu_devid(desc) && !irq_settings_is_per_cpu(desc) && !irq_is_nmi(desc))
		return READ_ONCE(desc->tot_count);

	for_each_cpu(cpu, cpumask)
		sum += READ_ONCE(per_cpu_ptr(desc->kstat_irqs, cpu)->cnt);
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	struct irq_desc *desc;
	unsigned int sum = 0;

	rcu_read_lock();
	desc = irq_to_desc(irq);
	if (desc && desc->kstat_irqs)
		sum = kstat_irqs_desc(desc, cpu_possible_mask);
	rcu_read_unlock();
	return sum;
}

int handle_irq_desc(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	if (WARN_ON_ONCE(!in_hardirq() && irqd_is_handle_enforce_irqctx(&desc->irq_data)))
		return -EPERM;
	generic_handle_irq_desc(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = handle_irq_desc(irq_to_desc(irq));
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq)
{
	return handle_irq_desc(irq_resolve_mapping(domain, hwirq));
}

int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = handle_irq_desc(irq_resolve_mapping(domain, hwirq));
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_nmi(struct irq_domain *domain, unsigned long hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return handle_irq_desc(irq_resolve_mapping(domain, hwirq));
}

int irq_affinity_setup(char *str)
{
	if (!irq_default_affinity)
		alloc_bootmem_cpumask_var(&irq_default_affinity);
	cpulist_parse(str, irq_default_affinity);
	/* Whatever the list said, the boot CPU takes interrupts. */
	cpumask_set_cpu(smp_processor_id(), irq_default_affinity);
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

int __init early_irq_init(void)
{
	int i, initcnt, node = first_online_node;

	if (!irq_default_affinity && !zalloc_cpumask_var(&irq_default_affinity, GFP_NOWAIT)) {
		WARN(1, "genirq: no memory for the default affinity\n");
		return -ENOMEM;
	}
	if (cpumask_empty(irq_default_affinity))
		cpumask_setall(irq_default_affinity);

	initcnt = arch_probe_nr_irqs();
	printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	for (i = 0; i < initcnt; i++) {
		struct irq_desc *desc = alloc_desc(i, node, 0, nullptr, nullptr);

		if (WARN_ON(!desc))
			continue;
		if (WARN_ON(irq_insert_desc(i, desc)))
			release_desc(desc);
	}
	return arch_early_irq_init();
}

static int __init irq_sysfs_init(void)
{
	Guard<struct mutex> guard(&sparse_irq_lock);

	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base)
		return -ENOMEM;
	for (int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (desc)
			irq_sysfs_add(irq, desc);
	}
	return 0;
}
postcore_initcall(irq_sysfs_init);

} // extern "C"

void __kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	per_cpu_ptr(desc->kstat_irqs, smp_processor_id())->cnt++;
	this_cpu_inc(kstat.irqs_sum);
}
