/* The deadline heap of a root domain: its CPUs keyed by the absolute
 * deadline of the earliest deadline work queued on each, the latest at the
 * top, and the mask of CPUs with no deadline work at all. The push logic
 * reads the top without the lock to find where a task would run first. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct task_struct;

/* Slot i of the heap (dl, cpu), and the heap position of CPU i (idx, -1
 * when CPU i is not in the heap). */
struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};

struct cpudl {
	raw_spinlock_t lock; /* the heap and free_cpus */
	int size;
	cpumask_var_t free_cpus;
	struct cpudl_item *elements; /* nr_cpu_ids items */
};

extern "C" {
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
/* cpu's earliest deadline is now dl. cpu's run-queue lock is held. */
void cpudl_set(struct cpudl *cp, int cpu, u64 dl);
/* cpu has no deadline work; online says whether it may be offered as free. */
void cpudl_clear(struct cpudl *cp, int cpu, bool online);
/* 1 when some allowed CPU would run p first (later_mask, when given, gets
 * those CPUs); 0 otherwise. Lockless: the answer may be stale. */
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
}
