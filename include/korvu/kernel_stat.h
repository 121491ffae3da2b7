/* Per-CPU statistics of the interrupts a CPU took. */
#pragma once

#include <korvu/interrupt.h>
#include <korvu/percpu.h>
#include <korvu/types.h>

struct kernel_stat {
	unsigned long irqs_sum; /* every hard interrupt taken on the CPU */
	unsigned int softirqs[NR_SOFTIRQS]; /* handler runs per soft-interrupt kind */
};

/* What a CPU's time was spent on, in ns (kernel/sched/cputime.cpp). */
enum cpu_usage_stat {
	CPUTIME_USER,	    /* user and guest time of tasks with nice <= 0 */
	CPUTIME_NICE,	    /* user and guest time of tasks with nice > 0 */
	CPUTIME_SYSTEM,	    /* kernel time outside interrupts */
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,	    /* hard interrupts other than the tick's own */
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,	    /* idle while a task waits for I/O on this CPU */
	CPUTIME_STEAL,	    /* taken by the hypervisor */
	CPUTIME_GUEST,	    /* also counted in CPUTIME_USER */
	CPUTIME_GUEST_NICE, /* also counted in CPUTIME_NICE */
	NR_STATS,
};

/* Written only by its own CPU; read by others without locks. */
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

struct task_struct;
struct task_cputime;

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

void account_user_time(struct task_struct *p, u64 cputime);
void account_guest_time(struct task_struct *p, u64 cputime);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime);
void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index);
void account_steal_time(u64 cputime);
void account_idle_time(u64 cputime);
/* The tick's sample of what the CPU was doing; user_tick when it
 * interrupted user mode. */
void account_process_tick(struct task_struct *p, int user_tick);
/* Idle ticks skipped while the tick was stopped. */
void account_idle_ticks(unsigned long ticks);
/* One counter, or all, of a CPU, with the running task's unflushed
 * exact-mode time. */
u64 kcpustat_field(struct kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int cpu);
void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu);
}

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)

static inline void kstat_incr_softirqs_this_cpu(unsigned int irq) { this_cpu_inc(kstat.softirqs[irq]); }
static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return kstat_cpu(cpu).softirqs[irq]; }
