/* Reading and writing model-specific registers. The unchecked forms report
 * a fault once and read as 0; the safe forms return -EIO. Both are repaired
 * through the exception table, so a missing MSR never stops the kernel.
 * The host build replaces this file with a simulated MSR table. */
#pragma once

#include <arch/asm.h>
#include <arch/msr-index.h>
#include <korvu/types.h>

static __always_inline u64 native_read_msr(unsigned int msr)
{
	u32 lo, hi;

	asm volatile("1: rdmsr\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_RDMSR)
		     : "=a"(lo), "=d"(hi)
		     : "c"(msr));
	return ((u64)hi << 32) | lo;
}

/* The error lands in SI: the fix-up names register 6. */
static __always_inline u64 native_read_msr_safe(unsigned int msr, int *err)
{
	u32 lo, hi;
	int e;

	asm volatile("1: rdmsr\n"
		     " xorl %%esi, %%esi\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_RDMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : "=a"(lo), "=d"(hi), "=S"(e)
		     : "c"(msr));
	*err = e;
	return ((u64)hi << 32) | lo;
}

static __always_inline void native_write_msr(unsigned int msr, u32 low, u32 high)
{
	asm volatile("1: wrmsr\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_WRMSR)
		     : : "c"(msr), "a"(low), "d"(high) : "memory");
}

static __always_inline int native_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	int err;

	asm volatile("1: wrmsr\n"
		     " xorl %%esi, %%esi\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_WRMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : "=S"(err)
		     : "c"(msr), "a"(low), "d"(high)
		     : "memory");
	return err;
}

static __always_inline u64 rdtsc(void)
{
	u32 lo, hi;

	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

/* RDTSC that is not executed ahead of earlier instructions. */
static __always_inline u64 rdtsc_ordered(void)
{
	u32 lo, hi;

	asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
	return ((u64)hi << 32) | lo;
}

static __always_inline u64 native_read_pmc(int counter)
{
	u32 lo, hi;

	asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
	return ((u64)hi << 32) | lo;
}

#include <arch/msr-common.h>
