/* Per-CPU statistics of the interrupts a CPU took. */
#pragma once

#include <korvu/interrupt.h>
#include <korvu/percpu.h>
#include <korvu/types.h>

struct kernel_stat {
	unsigned long irqs_sum; /* every hard interrupt taken on the CPU */
	unsigned int softirqs[NR_SOFTIRQS]; /* handler runs per soft-interrupt kind */
};

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
}

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)

static inline void kstat_incr_softirqs_this_cpu(unsigned int irq) { this_cpu_inc(kstat.softirqs[irq]); }
static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return kstat_cpu(cpu).softirqs[irq]; }
