/* Per-CPU areas: set-up of the first chunk and dynamic per-CPU allocation.
 *
 * An allocation exists once per possible processor: every chunk has one
 * unit per processor, all units share one layout, and the copy of an area
 * for a processor lies at the same offset in that processor's unit. The
 * value handed out is a per-CPU pointer: per_cpu_ptr() and this_cpu_ptr()
 * turn it into the address of one processor's copy. */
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

/* The allocation granule, and the smallest unit. */
#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
#define PCPU_MIN_UNIT_SIZE (32 << 10)

/* Dynamic space every first chunk carries, so that allocations made
 * before chunks can be created and populated have room. */
#define PERCPU_DYNAMIC_EARLY_SIZE (20 << 10)

enum pcpu_fc {
	PCPU_FC_AUTO,
	PCPU_FC_EMBED,
	PCPU_FC_PAGE,
	PCPU_FC_NR,
};

typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

/* The layout of the first chunk while it is being built. */
struct pcpu_group_info {
	int nr_units;		   /* units of the group, a multiple of units per allocation */
	unsigned long base_offset; /* first unit's offset from the chunk base */
	unsigned int *cpu_map;	   /* CPU of each unit; NR_CPUS for none */
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size; /* bytes of this record's own allocation */
	int nr_groups;
	struct pcpu_group_info groups[];
};

extern "C" {
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern enum pcpu_fc pcpu_chosen_fc;
extern const char *const pcpu_fc_names[PCPU_FC_NR];

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
			   pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void setup_per_cpu_areas(void);

extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

/* Zeroed per-CPU memory of size bytes on every possible processor, or
 * NULL. reserved asks for the reserved chunk (module per-CPU data). */
void __percpu *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
/* Any context, interrupts off included; NULL is ignored. */
void free_percpu(void __percpu *ptr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
}

#define __alloc_percpu_gfp(size, align, gfp) pcpu_alloc_noprof((size), (align), false, (gfp))
#define __alloc_percpu(size, align) pcpu_alloc_noprof((size), (align), false, GFP_KERNEL)
#define __alloc_reserved_percpu(size, align) pcpu_alloc_noprof((size), (align), true, GFP_KERNEL)

#define alloc_percpu_gfp(type, gfp) \
	((__typeof__(type) __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), (gfp)))
#define alloc_percpu(type) alloc_percpu_gfp(type, GFP_KERNEL)
