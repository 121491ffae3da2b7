// The CPU priority map: which CPUs of a root domain run work less urgent
// than a given real-time task, found without taking any run-queue lock.
//
// Each level has a mask of the CPUs at that level and a count of them.
// Writers (one per CPU, under that CPU's run-queue lock) publish the new
// level before withdrawing the old one, so a reader never misses a CPU
// whose level rises; it may see a CPU at two levels for a moment, or at
// none while it falls, and the callers check again under the locks.
#include "cpupri.h"
#include "sched.h"

#include <korvu/errno.h>
#include <korvu/slab.h>

/* A run-queue priority as a level: 99 (nothing real-time queued) is the
 * normal level, 100 marks deadline work. */
static int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_RT_PRIO - 1)
		return CPUPRI_NORMAL;
	if (prio == MAX_RT_PRIO)
		return CPUPRI_HIGHER;
	return MAX_RT_PRIO - 1 - prio;
}

/* A task's own level: nothing lies below a deadline task or a task that
 * is not real-time. */
static int task_level(const struct task_struct *p)
{
	if (p->prio < 0 || p->prio >= MAX_RT_PRIO - 1)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - 1 - p->prio;
}

extern "C" {

int cpupri_init(struct cpupri *cp)
{
	int i;

	for (i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[i];

		atomic_set(&vec->count, 0);
		if (!zalloc_cpumask_var(&vec->mask, GFP_KERNEL))
			goto cleanup;
	}
	cp->cpu_to_pri = (int *)kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL);
	if (!cp->cpu_to_pri)
		goto cleanup;
	/* Every entry, not only the possible CPUs': an entry left at 0 would
	 * claim a place in the normal level's count that its mask lacks. */
	for (i = 0; i < (int)nr_cpu_ids; i++)
		cp->cpu_to_pri[i] = CPUPRI_INVALID;
	return 0;

cleanup:
	while (--i >= 0)
		free_cpumask_var(cp->pri_to_cpu[i].mask);
	return -ENOMEM;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
	for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		free_cpumask_var(cp->pri_to_cpu[i].mask);
		cp->pri_to_cpu[i].mask = nullptr;
	}
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	if (newpri == oldpri)
		return;
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];

		cpumask_set_cpu(cpu, vec->mask);
		/* The bit before the count: a reader that sees the count finds
		 * the bit. */
		smp_mb();
		atomic_inc(&vec->count);
		smp_mb();
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];

		smp_mb();
		atomic_dec(&vec->count);
		smp_mb();
		cpumask_clear_cpu(cpu, vec->mask);
	}
	*currpri = newpri;
}

} // extern "C"

/* Whether level idx holds CPUs the task may use; if so, and lowest_mask is
 * given, leaves those that are active in it. */
static bool __cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask, int idx)
{
	struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
	int skip = 0;

	/* The count before the mask, as the writers publish them the other
	 * way round. */
	if (!atomic_read(&vec->count))
		skip = 1;
	smp_rmb();
	if (skip)
		return false;
	if (!cpumask_intersects(&p->cpus_mask, vec->mask))
		return false;
	if (lowest_mask) {
		cpumask_and(lowest_mask, &p->cpus_mask, vec->mask);
		cpumask_and(lowest_mask, lowest_mask, cpu_active_mask);
		/* The level may have emptied since the count was read. */
		if (cpumask_empty(lowest_mask))
			return false;
	}
	return true;
}

extern "C" {

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	return cpupri_find_fitness(cp, p, lowest_mask, nullptr);
}

int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu))
{
	int task_pri = task_level(p);

	for (int idx = 0; idx < task_pri; idx++) {
		if (!__cpupri_find(cp, p, lowest_mask, idx))
			continue;
		if (!lowest_mask || !fitness_fn)
			return 1;
		unsigned int cpu;

		for_each_cpu(cpu, lowest_mask)
			if (!fitness_fn(p, (int)cpu))
				cpumask_clear_cpu((int)cpu, lowest_mask);
		if (!cpumask_empty(lowest_mask))
			return 1;
	}
	/* Priority comes before fitness: without a fitting CPU, any CPU of a
	 * lower level will do. */
	if (fitness_fn)
		return cpupri_find(cp, p, lowest_mask);
	return 0;
}

} // extern "C"
