/* Processor reverse maps: for every processor, the nearest of a set of
 * objects (a device's queues). Drivers build them; the network core only
 * reads which queue is nearest. */
#pragma once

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

static inline u16 cpu_rmap_lookup_index(const struct cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].index; }
