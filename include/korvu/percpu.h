/* Per-CPU areas: set-up and dynamic per-CPU allocation. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

/* Marks a pointer that per_cpu_ptr() or this_cpu_ptr() must translate. */
#ifndef __percpu
#define __percpu
#endif

/* First-chunk sizes: room for modules' static per-CPU data and a dynamic
 * reserve, in units grouped by 2 MiB atoms. */
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (28 << 10)
#define PMD_ATOM_SIZE (2UL << 20)

enum pcpu_fc {
	PCPU_FC_AUTO,
	PCPU_FC_EMBED,
	PCPU_FC_PAGE,
	PCPU_FC_NR,
};

typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern "C" {
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern enum pcpu_fc pcpu_chosen_fc;
extern const char *const pcpu_fc_names[PCPU_FC_NR];

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
			   pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void setup_per_cpu_areas(void);

extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

/* Zeroed per-CPU memory of size bytes for every possible processor, as an
 * address that per_cpu_ptr() translates; NULL when none is left. */
void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void __percpu *ptr);
}

#define alloc_percpu_gfp(type, gfp) \
	((__typeof__(type) __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), (gfp)))
#define alloc_percpu(type) alloc_percpu_gfp(type, GFP_KERNEL)
