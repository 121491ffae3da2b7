/* CPU stoppers and stop-machine: running a function on a CPU with nothing
 * else allowed to run there, or on every CPU at once in lock-step with
 * interrupts off. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/list.h>

struct cpumask;

typedef int (*cpu_stop_fn_t)(void *arg);

/* Completion of one request, which may span CPUs. */
struct cpu_stop_done {
	atomic_t nr_todo;   /* works still to finish */
	int ret;	    /* the last non-zero result, 0 if none */
	struct completion completion;
};

/* One request queued on a CPU's stopper. */
struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	unsigned long caller; /* the requester's code address */
	void *arg;
	struct cpu_stop_done *done;
};

extern "C" {
extern bool stop_machine_initialized;

/* fn's result, or -ENOENT when the CPU's stopper is disabled. */
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
/* False when the stopper is disabled; the work is then dropped. */
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
/* Runs fn with every online CPU spinning with interrupts off: on the CPUs
 * of cpus, or on the first online CPU when cpus is null. */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* The same; the caller holds the hot-plug lock. */
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void print_stop_info(const char *log_lvl, struct task_struct *task);
}
