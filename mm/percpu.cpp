// The first chunk of per-CPU memory, and dynamic per-CPU allocation.
//
// Provisional: the per-CPU allocator does not exist yet. Each possible
// processor's unit is boot memory from memblock (in the direct mapping,
// below the per-CPU load image), holds a copy of the load image and the
// reserves behind it, and is recorded by its offset from the first unit.
// Dynamic allocations are carved, never to be reused, out of the dynamic
// reserve of the units; on the host every processor's copy is the
// variable itself, so they are plain zeroed objects there.
#include <arch/page_types.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {

void *pcpu_base_addr;
static unsigned long pcpu_unit_offsets_store[NR_CPUS];
const unsigned long *pcpu_unit_offsets = pcpu_unit_offsets_store;
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};

/* The dynamic reserve of every unit: [start, end) as offsets into a unit,
 * with the next free offset. */
static size_t pcpu_dyn_start, pcpu_dyn_next, pcpu_dyn_end;
#ifndef __KORVU_HOST__
static DEFINE_SPINLOCK(pcpu_dyn_lock);
#endif

static int pcpu_alloc_units(size_t reserved_size, size_t dyn_size)
{
	size_t static_size = __per_cpu_end - __per_cpu_start;
	size_t unit_size = ALIGN(static_size + reserved_size + dyn_size, PAGE_SIZE);
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		void *unit = memblock_alloc(unit_size, PAGE_SIZE);

		if (!unit)
			return -ENOMEM;
		memcpy(unit, __per_cpu_load, static_size);
		if (!pcpu_base_addr)
			pcpu_base_addr = unit;
		pcpu_unit_offsets_store[cpu] = (unsigned long)unit - (unsigned long)pcpu_base_addr;
	}
	pcpu_dyn_start = pcpu_dyn_next = static_size + reserved_size;
	pcpu_dyn_end = unit_size;
	return 0;
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
			   pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	return pcpu_alloc_units(reserved_size, dyn_size);
}

int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	return pcpu_alloc_units(reserved_size, PERCPU_DYNAMIC_RESERVE);
}

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	if (!size || !align || align > PAGE_SIZE || (align & (align - 1)))
		return nullptr;
#ifdef __KORVU_HOST__
	return kzalloc(ALIGN(size, align), gfp);
#else
	size_t off;
	unsigned int cpu;

	{
		SpinLockIrqSave guard(&pcpu_dyn_lock);

		off = ALIGN(pcpu_dyn_next, align);
		if (!pcpu_dyn_end || off + size > pcpu_dyn_end)
			return nullptr;
		pcpu_dyn_next = off + size;
	}
	/* The address in the load image's terms; per_cpu_ptr() adds each
	 * processor's offset. */
	void *ptr = __per_cpu_start + off;

	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(ptr, cpu), 0, size);
	return (void __percpu *)ptr;
#endif
}

void free_percpu(void __percpu *ptr)
{
#ifdef __KORVU_HOST__
	kfree(ptr);
#else
	/* Provisional: the space stays used. */
	(void)ptr;
#endif
}

} // extern "C"
