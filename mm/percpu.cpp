// The first chunk of per-CPU memory.
//
// Provisional: the per-CPU allocator and the page allocator do not exist
// yet. Each possible processor's unit is taken from the boot allocator
// (kmalloc's arena, which lies below the per-CPU load image in the image),
// holds a copy of the load image and the reserves behind it, and is
// recorded by its offset from the first unit.
#include <arch/page_types.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

void *pcpu_base_addr;
static unsigned long pcpu_unit_offsets_store[NR_CPUS];
const unsigned long *pcpu_unit_offsets = pcpu_unit_offsets_store;
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};

static int pcpu_alloc_units(size_t reserved_size, size_t dyn_size)
{
	size_t static_size = __per_cpu_end - __per_cpu_start;
	size_t unit_size = ALIGN(static_size + reserved_size + dyn_size, PAGE_SIZE);
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		void *unit = kzalloc(unit_size, GFP_KERNEL);

		if (!unit)
			return -ENOMEM;
		memcpy(unit, __per_cpu_load, static_size);
		if (!pcpu_base_addr)
			pcpu_base_addr = unit;
		pcpu_unit_offsets_store[cpu] = (unsigned long)unit - (unsigned long)pcpu_base_addr;
	}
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

} // extern "C"
