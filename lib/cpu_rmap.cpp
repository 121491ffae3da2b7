/* CPU reverse maps: for every CPU, the nearest of a set of objects (a
 * device's queues), where near means in the object's interrupt affinity,
 * an SMT sibling of such a CPU, in its package or in its NUMA node. The
 * map has no lock: updates come from the interrupt layer's affinity
 * notification work, and callers changing slots serialise with it. */
#include <arch/smp.h>
#include <korvu/cpu_rmap.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

static const struct cpumask *node_cpus(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);

	return cpumask_of_node(node < 0 ? 0 : node);
}

static const struct cpumask *level_cpus(unsigned int cpu, u16 dist)
{
	switch (dist) {
	case 1:
		return per_cpu(cpu_sibling_map, cpu);
	case 2:
		return per_cpu(cpu_core_map, cpu);
	default:
		return node_cpus(cpu);
	}
}

/* Gives cpu the object of its first neighbour at most dist away, when
 * that is nearer than what it has. */
static bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, u16 dist)
{
	const struct cpumask *mask = level_cpus(cpu, dist);
	unsigned int neigh;

	if (!mask || rmap->near[cpu].dist <= dist)
		return false;
	for_each_cpu(neigh, mask) {
		if (rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

static void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, struct cpu_rmap, refcount));
}

/* One interrupt's place in a map. */
struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap; /* holds a reference */
	u16 index;
};

static void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);

	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

static void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);

	glue->rmap->obj[glue->index] = nullptr;
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

extern "C" {

/* A size of 0 is refused: every CPU's entry names a slot. */
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	if (!size || size > 0xffff)
		return nullptr;

	/* The objects follow the per-CPU entries in the same allocation. */
	size_t obj_offset = ALIGN(sizeof(struct cpu_rmap) + sizeof(((struct cpu_rmap *)nullptr)->near[0]) * nr_cpu_ids,
				  sizeof(void *));
	struct cpu_rmap *rmap = (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
	unsigned int cpu;

	if (!rmap)
		return nullptr;
	kref_init(&rmap->refcount);
	rmap->obj = (void **)((char *)rmap + obj_offset);
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = (u16)(cpu % size);
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = (u16)size;
	return rmap;
}

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	for (u16 index = 0; index < rmap->size; index++) {
		if (!rmap->obj[index]) {
			rmap->obj[index] = obj;
			return index;
		}
	}
	return -ENOSPC;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	cpumask_var_t update_mask;
	unsigned int cpu;

	if (!zalloc_cpumask_var(&update_mask, GFP_KERNEL))
		return -ENOMEM;

	/* Whatever pointed at the object before is recomputed. */
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, update_mask);
		}
	}
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(update_mask, update_mask, node_cpus(cpu));
	}
	for_each_cpu(cpu, update_mask) {
		for (u16 dist = 1; dist <= 3; dist++)
			if (cpu_rmap_copy_neigh(rmap, cpu, dist))
				break;
	}
	free_cpumask_var(update_mask);
	return 0;
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	struct irq_glue *glue = (struct irq_glue *)kzalloc(sizeof(*glue), GFP_KERNEL);
	int rc;

	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	rc = cpu_rmap_add(rmap, glue);
	if (rc < 0)
		goto err_add;
	glue->index = (u16)rc;
	rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
	if (rc)
		goto err_set;
	return 0;

err_set:
	rmap->obj[glue->index] = nullptr;
err_add:
	cpu_rmap_put(glue->rmap);
	kfree(glue);
	return rc;
}

int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq)
{
	return irq_set_affinity_notifier((unsigned int)irq, nullptr);
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->size; index++) {
		struct irq_glue *glue = (struct irq_glue *)rmap->obj[index];

		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}

} // extern "C"
