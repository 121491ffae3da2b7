// The deadline heap: a binary max-heap of a root domain's CPUs by the
// absolute deadline of their earliest deadline work, so that the CPU whose
// earliest deadline is the latest sits in slot 0, plus the mask of CPUs
// that run no deadline work.
//
// elements[] serves twice: slot i of the heap (dl, cpu) and the reverse
// index of CPU i (idx). Updates come from each CPU under its run-queue lock
// and serialise on the heap lock; cpudl_find reads slot 0 and the free mask
// without it, and its callers check again under run-queue locks.
#include "cpudeadline.h"
#include "pelt.h"
#include "sched.h"

#include <korvu/errno.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>

static inline int parent(int i) { return (i - 1) / 2; }
static inline int left_child(int i) { return 2 * i + 1; }
static inline int right_child(int i) { return 2 * i + 2; }

/* Slot idx now holds (dl, cpu); CPU cpu learns where it is. */
static inline void cpudl_put(struct cpudl *cp, int idx, u64 dl, int cpu)
{
	cp->elements[idx].dl = dl;
	cp->elements[idx].cpu = cpu;
	cp->elements[cpu].idx = idx;
}

static void cpudl_heapify_down(struct cpudl *cp, int idx)
{
	int orig_cpu;
	u64 orig_dl;

	/* A leaf stays: storing it back would also claim its slot for a CPU
	 * that may have just left the heap from there. */
	if (left_child(idx) >= cp->size)
		return;
	orig_cpu = cp->elements[idx].cpu;
	orig_dl = cp->elements[idx].dl;
	for (;;) {
		int l = left_child(idx), r = right_child(idx), largest = idx;
		u64 largest_dl = orig_dl;

		if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
			largest = l;
			largest_dl = cp->elements[l].dl;
		}
		if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl))
			largest = r;
		if (largest == idx)
			break;
		cpudl_put(cp, idx, cp->elements[largest].dl, cp->elements[largest].cpu);
		idx = largest;
	}
	cpudl_put(cp, idx, orig_dl, orig_cpu);
}

static void cpudl_heapify_up(struct cpudl *cp, int idx)
{
	int orig_cpu;
	u64 orig_dl;

	if (idx == 0)
		return;
	orig_cpu = cp->elements[idx].cpu;
	orig_dl = cp->elements[idx].dl;
	do {
		int p = parent(idx);

		/* An equal deadline moves above its parent. */
		if (dl_time_before(orig_dl, cp->elements[p].dl))
			break;
		cpudl_put(cp, idx, cp->elements[p].dl, cp->elements[p].cpu);
		idx = p;
	} while (idx != 0);
	cpudl_put(cp, idx, orig_dl, orig_cpu);
}

static void cpudl_heapify(struct cpudl *cp, int idx)
{
	if (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl))
		cpudl_heapify_up(cp, idx);
	else
		cpudl_heapify_down(cp, idx);
}

extern "C" {

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	const struct sched_dl_entity *dl_se = &p->dl;

	if (later_mask && cpumask_and(later_mask, cp->free_cpus, &p->cpus_mask)) {
		unsigned long cap, max_cap = 0;
		unsigned int cpu;
		int max_cpu = -1;

		if (!static_branch_unlikely(&sched_asym_cpucapacity))
			return 1;

		/* Keep the CPUs big enough for the task; if none is, the
		 * biggest one, the task's own CPU among equals. */
		for_each_cpu(cpu, later_mask) {
			if (arch_scale_cpu_capacity((int)cpu) >= (dl_se->dl_density >> (BW_SHIFT - SCHED_CAPACITY_SHIFT)))
				continue;
			cpumask_clear_cpu(cpu, later_mask);
			cap = arch_scale_cpu_capacity((int)cpu);
			if (cap > max_cap || (cpu == task_cpu(p) && cap == max_cap)) {
				max_cap = cap;
				max_cpu = (int)cpu;
			}
		}
		if (cpumask_empty(later_mask))
			cpumask_set_cpu((unsigned int)max_cpu, later_mask);
		return 1;
	} else {
		/* Slot 0 is read even when the heap is empty: it still holds
		 * the CPU that left last, which fails the tests below unless
		 * its deadline is later than the task's. */
		int best_cpu = READ_ONCE(cp->elements[0].cpu);
		u64 max_dl = READ_ONCE(cp->elements[0].dl);

		WARN_ON(best_cpu != -1 && !cpu_present(best_cpu));
		if (cpumask_test_cpu(best_cpu, &p->cpus_mask) && dl_time_before(dl_se->deadline, max_dl)) {
			if (later_mask)
				cpumask_set_cpu(best_cpu, later_mask);
			return 1;
		}
	}
	return 0;
}

void cpudl_clear(struct cpudl *cp, int cpu, bool online)
{
	unsigned long flags;
	int old_idx;

	WARN_ON(!cpu_present(cpu));
	raw_spin_lock_irqsave(&cp->lock, flags);
	old_idx = cp->elements[cpu].idx;
	if (old_idx != -1) {
		int new_cpu = cp->elements[cp->size - 1].cpu;

		cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
		cp->elements[old_idx].cpu = new_cpu;
		cp->size--;
		cp->elements[new_cpu].idx = old_idx;
		cp->elements[cpu].idx = -1;
		/* The last slot left: nothing moved. */
		if (old_idx < cp->size)
			cpudl_heapify(cp, old_idx);
	}
	if (online)
		cpumask_set_cpu(cpu, cp->free_cpus);
	else
		cpumask_clear_cpu(cpu, cp->free_cpus);
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl)
{
	unsigned long flags;
	int old_idx;

	WARN_ON(!cpu_present(cpu));
	raw_spin_lock_irqsave(&cp->lock, flags);
	old_idx = cp->elements[cpu].idx;
	if (old_idx == -1) {
		int new_idx = cp->size++;

		cpudl_put(cp, new_idx, dl, cpu);
		cpudl_heapify_up(cp, new_idx);
		cpumask_clear_cpu(cpu, cp->free_cpus);
	} else {
		cp->elements[old_idx].dl = dl;
		cpudl_heapify(cp, old_idx);
	}
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

int cpudl_init(struct cpudl *cp)
{
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	cp->elements = (struct cpudl_item *)kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), GFP_KERNEL);
	if (!cp->elements)
		return -ENOMEM;
	if (!zalloc_cpumask_var(&cp->free_cpus, GFP_KERNEL)) {
		kfree(cp->elements);
		cp->elements = nullptr;
		return -ENOMEM;
	}
	/* Every entry, not only the possible CPUs': no CPU starts in the heap. */
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		cp->elements[i].idx = -1;
	return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
	free_cpumask_var(cp->free_cpus);
	kfree(cp->elements);
}

} // extern "C"
