/* Per-CPU statistics of the interrupts a CPU took. */
#pragma once

#include <korvu/percpu.h>
#include <korvu/types.h>

struct kernel_stat {
	unsigned long irqs_sum; /* every hard interrupt taken on the CPU */
};

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
}

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)
