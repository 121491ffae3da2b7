// The vector matrix: one bitmap of vectors per CPU, from which the vector
// domain hands out CPU vectors. It keeps per-CPU reservations for managed
// interrupts (whose affinity the kernel fixes, and which must find a vector
// on every CPU of their set), a count of global reservations for lines not
// started yet, and the system vectors that are the same on every CPU.
//
// Nothing allocates after creation: every operation is bit work and counter
// updates, run with the vector lock held and interrupts off.
#include <korvu/bitmap.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/smp.h>

#include "matrix.h"

static struct cpumap *matrix_cpu_map(struct irq_matrix *m, unsigned int cpu) { return per_cpu_ptr(m->maps, cpu); }
static struct cpumap *this_cpu_map(struct irq_matrix *m) { return matrix_cpu_map(m, smp_processor_id()); }

/* The lowest free vector of the allocatable range on cm, claimed in its
 * managed or its ordinary map; alloc_end or more when there is none. */
static unsigned int matrix_alloc_area(struct irq_matrix *m, struct cpumap *cm, bool managed)
{
	unsigned int area;

	bitmap_or(m->scratch_map, cm->managed_map, m->system_map, m->alloc_end);
	bitmap_or(m->scratch_map, m->scratch_map, cm->alloc_map, m->alloc_end);
	area = (unsigned int)find_next_zero_bit(m->scratch_map, m->alloc_end, m->alloc_start);
	if (area >= m->alloc_end)
		return area;
	set_bit(area, managed ? cm->managed_map : cm->alloc_map);
	return area;
}

/* The lowest vector reserved as managed on cm and not in use. */
static unsigned int matrix_free_managed(struct irq_matrix *m, struct cpumap *cm)
{
	bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, m->alloc_end);
	return (unsigned int)find_first_bit(m->scratch_map, m->alloc_end);
}

static bool in_alloc_range(struct irq_matrix *m, unsigned int bit)
{
	return bit >= m->alloc_start && bit < m->alloc_end;
}

/* The online CPU of msk with the most available vectors, the lowest
 * numbered on a tie; one with none available never. UINT_MAX if none. */
static unsigned int matrix_find_best_cpu(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = UINT_MAX, maxavl = 0;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_cpu_map(m, cpu);

		if (!cm->online || cm->available <= maxavl)
			continue;
		best_cpu = cpu;
		maxavl = cm->available;
	}
	return best_cpu;
}

/* The online CPU of msk with the fewest managed vectors in use, the highest
 * numbered on a tie. UINT_MAX if none. */
static unsigned int matrix_find_best_cpu_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = UINT_MAX, allocated = UINT_MAX;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_cpu_map(m, cpu);

		if (!cm->online || cm->managed_allocated > allocated)
			continue;
		best_cpu = cpu;
		allocated = cm->managed_allocated;
	}
	return best_cpu;
}

/* Gives back one managed reservation of cm that is not in use. */
static void remove_managed_cpu(struct irq_matrix *m, struct cpumap *cm)
{
	unsigned int bit;

	if (WARN_ON_ONCE(!cm->managed))
		return;
	bit = matrix_free_managed(m, cm);
	if (WARN_ON_ONCE(bit >= m->alloc_end))
		return;
	clear_bit(bit, cm->managed_map);
	cm->managed--;
	if (cm->online) {
		cm->available++;
		m->global_available++;
	}
}

extern "C" {

/* Start-up only. */
struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end)
{
	unsigned int cpu, matrix_size = BITS_TO_LONGS(matrix_bits);
	struct irq_matrix *m;

	if (WARN_ON(alloc_start > alloc_end || alloc_end > matrix_bits))
		return nullptr;

	m = (struct irq_matrix *)kzalloc(sizeof(*m) + 2 * matrix_size * sizeof(unsigned long), GFP_KERNEL);
	if (!m)
		return nullptr;
	m->system_map = &m->scratch_map[matrix_size];
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	m->maps = (struct cpumap __percpu *)__alloc_percpu(
		sizeof(struct cpumap) + 2 * matrix_size * sizeof(unsigned long), __alignof__(struct cpumap));
	if (!m->maps) {
		kfree(m);
		return nullptr;
	}
	for_each_possible_cpu(cpu) {
		struct cpumap *cm = matrix_cpu_map(m, cpu);

		cm->managed_map = &cm->alloc_map[matrix_size];
	}
	return m;
}

void irq_matrix_online(struct irq_matrix *m)
{
	struct cpumap *cm = this_cpu_map(m);

	BUG_ON(cm->online);
	/* Computed once: a CPU coming back keeps what it had. */
	if (!cm->initialized) {
		cm->available = m->alloc_size - (cm->managed + m->systembits_inalloc);
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

void irq_matrix_offline(struct irq_matrix *m)
{
	struct cpumap *cm = this_cpu_map(m);

	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

/* Only while at most one CPU (this one, then with replace) is online. */
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace)
{
	struct cpumap *cm = this_cpu_map(m);

	BUG_ON(bit >= m->matrix_bits);
	BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));

	set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!test_and_clear_bit(bit, cm->alloc_map));
		cm->allocated--;
		m->total_allocated--;
	}
	if (in_alloc_range(m, bit))
		m->systembits_inalloc++;
}

void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu;

	for_each_cpu(cpu, msk)
		remove_managed_cpu(m, matrix_cpu_map(m, cpu));
}

/* All or nothing: a CPU without room undoes the CPUs before it. */
int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, failed_cpu;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_cpu_map(m, cpu);

		if (matrix_alloc_area(m, cm, true) >= m->alloc_end) {
			failed_cpu = cpu;
			goto cleanup;
		}
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	}
	return 0;

cleanup:
	for_each_cpu(cpu, msk) {
		if (cpu == failed_cpu)
			break;
		remove_managed_cpu(m, matrix_cpu_map(m, cpu));
	}
	return -ENOSPC;
}

int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu)
{
	unsigned int bit, cpu;
	struct cpumap *cm;

	if (cpumask_empty(msk))
		return -EINVAL;
	cpu = matrix_find_best_cpu_managed(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;

	cm = matrix_cpu_map(m, cpu);
	bit = matrix_free_managed(m, cm);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	/* Available was charged at reservation. */
	m->total_allocated++;
	*mapped_cpu = cpu;
	return (int)bit;
}

/* Marks a vector in use on this CPU (the legacy vectors at boot). */
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit)
{
	struct cpumap *cm = this_cpu_map(m);

	if (WARN_ON_ONCE(!in_alloc_range(m, bit)))
		return;
	if (WARN_ON_ONCE(test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

/* Over-reservation is reported, never refused. */
void irq_matrix_reserve(struct irq_matrix *m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(struct irq_matrix *m) { m->global_reserved--; }

int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved, unsigned int *mapped_cpu)
{
	unsigned int cpu, bit;
	struct cpumap *cm;

	if (cpumask_empty(msk))
		return -EINVAL;
	cpu = matrix_find_best_cpu(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;

	cm = matrix_cpu_map(m, cpu);
	bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = cpu;
	return (int)bit;
}

/* A managed vector stays reserved for its interrupt. */
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	struct cpumap *cm = matrix_cpu_map(m, cpu);

	if (WARN_ON_ONCE(!in_alloc_range(m, bit)))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	if (managed)
		cm->managed_allocated--;
	if (cm->online)
		m->total_allocated--;
	if (!managed) {
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	struct cpumap *cm = this_cpu_map(m);

	return cpudown ? m->global_available - cm->available : m->global_available;
}

unsigned int irq_matrix_reserved(struct irq_matrix *m) { return m->global_reserved; }

unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	struct cpumap *cm = this_cpu_map(m);

	return cm->allocated - cm->managed_allocated;
}

} // extern "C"
