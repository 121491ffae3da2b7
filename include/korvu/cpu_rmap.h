/* Processor reverse maps: for every processor, the nearest of a set of
 * objects (a device's queues). Drivers build them; the network core only
 * reads which queue is nearest. */
#pragma once

struct cpumask;

#include <korvu/gfp_types.h>
#include <korvu/kref.h>
#include <korvu/types.h>

struct cpu_rmap {
	struct kref refcount;
	u16 size;
	void **obj;
	struct {
		u16 index;
		u16 dist;
	} near[];
};

/* near[].dist: in the object's affinity, an SMT sibling of such a CPU,
 * in its package, in its NUMA node, or none. */
#define CPU_RMAP_DIST_INF 0xffff

extern "C" {
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
}

static inline void cpu_rmap_get(struct cpu_rmap *rmap) { kref_get(&rmap->refcount); }
static inline u16 cpu_rmap_lookup_index(const struct cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].index; }
static inline void *cpu_rmap_lookup_obj(const struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}
