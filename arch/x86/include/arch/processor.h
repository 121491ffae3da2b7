/* Processor state the early code touches directly. */
#pragma once

#include <arch/cpuid.h>
#include <arch/processor-flags.h>
#include <korvu/types.h>

static __always_inline void cpu_relax(void) { asm volatile("pause" ::: "memory"); }
static __always_inline void native_irq_disable(void) { asm volatile("cli" ::: "memory"); }
static __always_inline void native_halt(void) { asm volatile("hlt" ::: "memory"); }

static __always_inline unsigned long native_read_cr2(void)
{
	unsigned long v;
	asm volatile("mov %%cr2, %0" : "=r"(v));
	return v;
}

static __always_inline unsigned long __native_read_cr3(void)
{
	unsigned long v;
	asm volatile("mov %%cr3, %0" : "=r"(v));
	return v;
}

static __always_inline void native_write_cr3(unsigned long v)
{
	asm volatile("mov %0, %%cr3" : : "r"(v) : "memory");
}

static __always_inline unsigned long native_read_cr4(void)
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}

static __always_inline void native_write_cr4(unsigned long v)
{
	asm volatile("mov %0, %%cr4" : : "r"(v) : "memory");
}

static __always_inline u64 native_read_msr(unsigned int msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}

static __always_inline void native_write_msr(unsigned int msr, u64 val)
{
	asm volatile("wrmsr" : : "c"(msr), "a"((u32)val), "d"((u32)(val >> 32)) : "memory");
}

extern "C" {
/* Stops this processor for good: interrupts off, halted. */
__noreturn void cpu_halt_forever(void);
}
