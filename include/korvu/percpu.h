/* Per-CPU variables and per-CPU allocations.
 *
 * Provisional, single-processor form: until per-CPU areas exist only the
 * boot processor runs, so a per-CPU variable is the one object and every
 * processor's copy is that object. Code is written against the lasting
 * names (DEFINE_PER_CPU, per_cpu_ptr, this_cpu_ptr, alloc_percpu); the
 * per-CPU area code replaces this header. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/types.h>

#ifndef __percpu
#define __percpu
#endif

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __typeof__(type) name
#define DEFINE_PER_CPU_ALIGNED(type, name) __typeof__(type) name __aligned(64)

#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define raw_cpu_ptr(ptr) (ptr)
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

extern "C" {
/* Zeroed per-CPU memory of size bytes, or NULL. */
void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void __percpu *ptr);
}

#define alloc_percpu_gfp(type, gfp) \
	((__typeof__(type) __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), (gfp)))
#define alloc_percpu(type) alloc_percpu_gfp(type, GFP_KERNEL)
