/* The running processor's per-CPU data, through the GS segment.
 *
 * GS base holds this processor's offset from the per-CPU load image, so
 * "%gs:var" (the variable's linked address, made GS-relative) lands in this
 * processor's copy. A single instruction reads or writes the copy, which
 * makes each access atomic with respect to interrupts on this processor. */
#pragma once

#ifndef __ASSEMBLY__
#include <korvu/types.h>

#define per_cpu_offset(cpu) (__per_cpu_offset[cpu])

template <typename T> static __always_inline T __percpu_read(const T *p)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 1) {
		u8 v;
		asm volatile("movb %%gs:%1, %0" : "=q"(v) : "m"(*p));
		return __builtin_bit_cast(T, v);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		asm volatile("movw %%gs:%1, %0" : "=r"(v) : "m"(*p));
		return __builtin_bit_cast(T, v);
	} else if constexpr (sizeof(T) == 4) {
		u32 v;
		asm volatile("movl %%gs:%1, %0" : "=r"(v) : "m"(*p));
		return __builtin_bit_cast(T, v);
	} else {
		u64 v;
		asm volatile("movq %%gs:%1, %0" : "=r"(v) : "m"(*p));
		return __builtin_bit_cast(T, v);
	}
}

template <typename T> static __always_inline void __percpu_write(T *p, T val)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %1, %%gs:%0" : "=m"(*p) : "qi"(__builtin_bit_cast(u8, val)));
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %1, %%gs:%0" : "=m"(*p) : "ri"(__builtin_bit_cast(u16, val)));
	else if constexpr (sizeof(T) == 4)
		asm volatile("movl %1, %%gs:%0" : "=m"(*p) : "ri"(__builtin_bit_cast(u32, val)));
	else
		asm volatile("movq %1, %%gs:%0" : "=m"(*p) : "re"(__builtin_bit_cast(u64, val)));
}

template <typename T, typename V> static __always_inline void __percpu_add(T *p, V delta)
{
	static_assert(sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 4)
		asm volatile("addl %1, %%gs:%0" : "+m"(*p) : "ri"((u32)delta));
	else
		asm volatile("addq %1, %%gs:%0" : "+m"(*p) : "re"((u64)delta));
}

/* Replaces the running processor's copy with nval if it still holds *old;
 * otherwise loads what it holds into *old. One instruction without a lock
 * prefix: atomic against interrupts on this processor, which is all a
 * per-CPU slot needs. */
template <typename T> static __always_inline bool __percpu_try_cmpxchg(T *p, T *old, T nval)
{
	static_assert(sizeof(T) == 4 || sizeof(T) == 8);
	bool ok;
	T o = *old;

	if constexpr (sizeof(T) == 4)
		asm volatile("cmpxchgl %[nval], %%gs:%[var]"
			     : "=@ccz"(ok), [var] "+m"(*p), "+a"(o)
			     : [nval] "r"(nval)
			     : "memory");
	else
		asm volatile("cmpxchgq %[nval], %%gs:%[var]"
			     : "=@ccz"(ok), [var] "+m"(*p), "+a"(o)
			     : [nval] "r"(nval)
			     : "memory");
	if (!ok)
		*old = o;
	return ok;
}

#define this_cpu_read(pcp) __percpu_read(&(pcp))
#define this_cpu_write(pcp, val) __percpu_write(&(pcp), (__typeof__(pcp))(val))
#define this_cpu_add(pcp, val) __percpu_add(&(pcp), (val))
#define this_cpu_try_cmpxchg(pcp, ovalp, nval) \
	__percpu_try_cmpxchg(&(pcp), (ovalp), (__typeof__(pcp))(nval))

extern "C" {
DECLARE_PER_CPU(unsigned long, this_cpu_off);
}

/* The software form of a per-CPU CMPXCHG16B, for processors without it
 * (cmpxchg16b_emu.S; an assembly calling convention of its own). */
extern "C" {
void this_cpu_cmpxchg16b_emu(void);
}

#define arch_raw_cpu_ptr(ptr) \
	((__typeof__(ptr))((unsigned long)(ptr) + this_cpu_read(this_cpu_off)))
/* A processor's copy: the load image's address plus its offset. */
#define arch_per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((unsigned long)(ptr) + per_cpu_offset(cpu)))
/* The processor whose copy arch_raw_cpu_ptr reaches: the running one. */
#define arch_raw_cpu_ptr_cpu() raw_smp_processor_id()

#endif /* __ASSEMBLY__ */

#ifdef __ASSEMBLY__
#define PER_CPU_VAR(var) %gs:(var)
#endif
