/* The locks' view of the processor: its number, the records a lock keeps
 * for each processor, and the pause of every wait loop. The host build
 * has its own (arch/host). */
#pragma once

#include <arch/processor.h>
#include <korvu/percpu-defs.h>
#include <korvu/smp.h>

static __always_inline int lock_cpu(void) { return smp_processor_id(); }

static __always_inline void lock_relax(void) { cpu_relax(); }

/* One record of type per processor, each on a cache line of its own. */
#define DEFINE_LOCK_RECORDS(type, name) DEFINE_PER_CPU_ALIGNED(type, name)
#define lock_record_of(name, cpu) per_cpu_ptr(&(name), cpu)
#define this_lock_record(name) this_cpu_ptr(&(name))
