/* The CPU priority map of a root domain: for each level of urgency, the
 * CPUs whose most urgent queued work is at that level. Read without locks
 * to find CPUs that run less urgent work than a given real-time task. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/cpumask.h>

struct task_struct;

/* Levels: -1 not in the map, 0 no real-time work, 1..99 real-time, 100
 * deadline. Higher is more urgent. */
#define CPUPRI_NR_PRIORITIES 101
#define CPUPRI_INVALID (-1)
#define CPUPRI_NORMAL 0
#define CPUPRI_HIGHER 100

struct cpupri_vec {
	atomic_t count;
	cpumask_var_t mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

extern "C" {
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
/* Records cpu's run-queue priority (-1, 0..99 or 100); that CPU's
 * run-queue lock is held. */
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu));
}
