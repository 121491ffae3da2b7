/* Provisional: services the lockup detectors call that other pieces bring
 * (CPU stoppers, calls on a given CPU, the housekeeping CPU sets, full
 * tick suppression, sysctl registration). Each is declared under its own name, reduced to what the
 * detectors use; watchdog_provisional.cpp has weak stand-ins, and the
 * owners' headers and files replace both. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

struct cpumask;
struct ctl_table;

typedef int (*cpu_stop_fn_t)(void *arg);

/* A job for a CPU's stopper thread, owned by the caller until it ran. */
struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	unsigned long caller;
	void *arg;
	struct cpu_stop_done *done;
};

enum hk_type {
	HK_TYPE_DOMAIN,
	HK_TYPE_MANAGED_IRQ,
	HK_TYPE_KERNEL_NOISE,
	HK_TYPE_MAX,
	HK_TYPE_TIMER = HK_TYPE_KERNEL_NOISE,
};

extern "C" {
/* Queues fn(arg) on cpu's stopper, which runs it ahead of every task;
 * false when the stopper is not running. */
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
/* Runs func(par) on cpu in a context that may sleep, and waits for it. */
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
const struct cpumask *housekeeping_cpumask(enum hk_type type);
/* Some CPUs run without the periodic tick. */
extern bool tick_nohz_full_running;
/* Makes table appear under /proc/sys/path. */
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size);
}
