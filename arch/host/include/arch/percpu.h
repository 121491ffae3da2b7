/* Host build: one processor, whose per-CPU copy is the variable itself.
 * Every processor number reaches the same copy. */
#pragma once

#include <korvu/types.h>

#define per_cpu_offset(cpu) ((void)(cpu), 0UL)
#define this_cpu_read(pcp) (pcp)
#define this_cpu_write(pcp, val) ((pcp) = (val))
#define this_cpu_add(pcp, val) ((pcp) += (val))
#define arch_raw_cpu_ptr(ptr) (ptr)

extern "C" {
DECLARE_PER_CPU(unsigned long, this_cpu_off);
}
