// Processor-mask variables and the pickers that choose a processor from a
// mask in a spreading order. Every other mask operation is an inline bitmap
// operation over nr_cpu_ids bits.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/memblock.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

/* The processor the distribution pickers returned last on this processor:
 * each processor rotates on its own. Plain per-CPU accesses: a caller
 * moved to another processor between read and write, or an interrupt
 * racing on this one, only makes two callers pick the same processor. */
static DEFINE_PER_CPU(unsigned int, distribute_cpu_mask_prev);

extern "C" {

/* The next processor of mask after n, wrapping to 0 once, for loops that
 * visit every processor from start; nr_cpu_ids once the loop is complete.
 * Start -1 with wrap set never ends a cycle (plain cyclic order). */
unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	unsigned int next;

again:
	next = cpumask_next(n, mask);

	if (wrap && n < start && next >= (unsigned int)start)
		return nr_cpumask_bits;

	if (next >= nr_cpumask_bits) {
		wrap = true;
		n = -1;
		goto again;
	}

	return next;
}

/* Only the bytes for nr_cpu_ids bits; the content is whatever flags say. */
bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	*mask = (cpumask_var_t)kmalloc(cpumask_size(), flags);
	return *mask != nullptr;
}

void free_cpumask_var(cpumask_var_t mask) { kfree(mask); }

void alloc_bootmem_cpumask_var(cpumask_var_t *mask)
{
	*mask = (cpumask_var_t)memblock_alloc(cpumask_size(), 64);
	if (!*mask)
		panic("%s: Failed to allocate %u bytes\n", __func__, cpumask_size());
}

void free_bootmem_cpumask_var(cpumask_var_t mask) { memblock_free(mask, cpumask_size()); }

/* Successive calls rotate through the mask: the first processor after the
 * one returned last, wrapping round. */
unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
	unsigned int next, prev = this_cpu_read(distribute_cpu_mask_prev);

	next = find_next_bit_wrap(cpumask_bits(srcp), nr_cpumask_bits, prev + 1);
	if (next < nr_cpu_ids)
		this_cpu_write(distribute_cpu_mask_prev, next);
	return next;
}

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p,
					const struct cpumask *src2p)
{
	unsigned int next, prev = this_cpu_read(distribute_cpu_mask_prev);

	next = find_next_and_bit_wrap(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits,
				      prev + 1);
	if (next < nr_cpu_ids)
		this_cpu_write(distribute_cpu_mask_prev, next);
	return next;
}

/* The processor for the i-th of a group of consumers: online processors
 * nearest to node first, round and round. */
unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int cpu;

	i %= num_online_cpus();
	cpu = sched_numa_find_nth_cpu(cpu_online_mask, (int)i, node);

	WARN_ON(cpu >= nr_cpu_ids);
	return cpu;
}

} // extern "C"
