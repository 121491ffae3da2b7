/* Per-CPU variables.
 *
 * A per-CPU variable is an ordinary symbol in the per-CPU load image
 * (section ".data..percpu"). Every processor has its own copy of that image;
 * __per_cpu_offset[cpu] is the distance from the load image to that copy, so
 * the copy of a variable is its address plus the offset. The running
 * processor reaches its own copy through the GS segment, whose base holds its
 * offset (see <arch/percpu.h>). */
#pragma once

#include <arch/percpu_section.h>
#include <korvu/compiler.h>
#include <korvu/threads.h>

/* The section in the host build too, where it tells the static variables
 * from the allocator's memory (<arch/percpu_section.h>). */
#define DECLARE_PER_CPU_SECTION(type, name, sec) extern __typeof__(type) name
#define DEFINE_PER_CPU_SECTION(type, name, sec) \
	__attribute__((__section__(PER_CPU_SECTION(sec)))) __typeof__(type) name

#define DECLARE_PER_CPU(type, name) DECLARE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) DECLARE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) DECLARE_PER_CPU_SECTION(type, name, "..page_aligned")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
	DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DECLARE_PER_CPU_ALIGNED(type, name) DECLARE_PER_CPU_SECTION(type, name, "..shared_aligned")
#define DEFINE_PER_CPU_ALIGNED(type, name) \
	DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)

#define EXPORT_PER_CPU_SYMBOL(var)
#define EXPORT_PER_CPU_SYMBOL_GPL(var)

#ifndef __ASSEMBLY__
extern "C" {
extern unsigned long __per_cpu_offset[NR_CPUS];
}
#endif

#include <arch/percpu.h>

#define per_cpu_ptr(ptr, cpu) arch_per_cpu_ptr(ptr, cpu)
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define raw_cpu_ptr(ptr) arch_raw_cpu_ptr(ptr)
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

#define __this_cpu_read(pcp) this_cpu_read(pcp)
#define __this_cpu_write(pcp, val) this_cpu_write(pcp, val)
#define raw_cpu_read(pcp) this_cpu_read(pcp)
#define raw_cpu_write(pcp, val) this_cpu_write(pcp, val)
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_add(pcp, -1)
#define __this_cpu_inc(pcp) this_cpu_inc(pcp)
#define __this_cpu_dec(pcp) this_cpu_dec(pcp)
#define __this_cpu_add(pcp, val) this_cpu_add(pcp, val)
