/* Reading and writing model-specific registers. The unchecked forms report
 * a fault once and read as 0; the safe forms return -EIO. Both are repaired
 * through the exception table, so a missing MSR never stops the kernel.
 * The host build replaces this file with a simulated MSR table. */
#pragma once

#include <arch/asm.h>
#include <arch/msr-index.h>
#include <arch/paravirt_types.h>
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

/* The accessor forms of msr-common.h reach the MSRs through the
 * para-virtual table: boot patching makes each site a direct call to the
 * slot's function. The native_ forms above serve the table's own entries
 * and code that must not leave the instruction, such as the APIC's. */
static __always_inline u64 pvop_read_msr(unsigned int msr)
{
	return PVOP_CALL1(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.read_msr, msr);
}

static __always_inline u64 pvop_read_msr_safe(unsigned int msr, int *err)
{
	return PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.read_msr_safe, msr, err);
}

static __always_inline void pvop_write_msr(unsigned int msr, u32 low, u32 high)
{
	(void)PVOP_CALL3(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.write_msr, msr, low, high);
}

static __always_inline int pvop_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	return (int)PVOP_CALL3(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.cpu.write_msr_safe, msr, low, high);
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
