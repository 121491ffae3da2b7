/* Host build: the static per-CPU variables are plain globals and every
 * processor reaches them with offset zero until a test gives processors
 * units of their own; dynamic per-CPU areas follow __per_cpu_offset as on
 * the machine. The running processor is processor 0. */
#pragma once

#include <korvu/types.h>

#define per_cpu_offset(cpu) (__per_cpu_offset[cpu])
#define this_cpu_read(pcp) (*arch_raw_cpu_ptr(&(pcp)))
#define this_cpu_write(pcp, val) (*arch_raw_cpu_ptr(&(pcp)) = (val))
#define this_cpu_add(pcp, val) (*arch_raw_cpu_ptr(&(pcp)) += (val))
/* Host threads share processor 0's copy, so the exchange is a locked one. */
#define this_cpu_try_cmpxchg(pcp, ovalp, nval)                                                   \
	__atomic_compare_exchange_n(arch_raw_cpu_ptr(&(pcp)), (ovalp), (__typeof__(pcp))(nval), false, \
				    __ATOMIC_RELAXED, __ATOMIC_RELAXED)
#define arch_raw_cpu_ptr(ptr) ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[0]))
/*
 * Another processor's copy. Per-CPU memory from the allocator follows
 * __per_cpu_offset as on the machine. A static per-CPU variable has one
 * copy for every processor unless a test gives processors copies of their
 * own through host_static_per_cpu_offset (the allocator's offsets would
 * lead from a global into whatever lies that far beyond it). See
 * arch/host/host_cpu.cpp.
 */
extern "C" {
extern unsigned long host_static_per_cpu_offset[NR_CPUS];
unsigned long host_per_cpu_offset(unsigned long addr, unsigned int cpu);
}
#define arch_per_cpu_ptr(ptr, cpu) \
	((__typeof__(ptr))((unsigned long)(ptr) + host_per_cpu_offset((unsigned long)(ptr), (cpu))))
/* The processor whose copy arch_raw_cpu_ptr reaches, whatever number a
 * test gives the running one. */
#define arch_raw_cpu_ptr_cpu() 0U

extern "C" {
DECLARE_PER_CPU(unsigned long, this_cpu_off);
}
