/* Serialising the instruction stream, so that code another CPU modified is
 * fetched afresh before this CPU runs it. */
#pragma once

#include <arch/cpufeature.h>
#include <korvu/preempt.h>

/* CPUID is architecturally serialising and exists on every 64-bit CPU. */
static inline void sync_core(void)
{
	unsigned int eax = 0, ebx, ecx = 0, edx;

	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx) : : "memory");
}

/* Before a return to user mode: the interrupt return (IRET) serialises by
 * itself, and so does the page-table-isolation exit's CR3 write; only the
 * system-call return path (SYSRET) needs the explicit step. */
static inline void sync_core_before_usermode(void)
{
	if (boot_cpu_has(X86_FEATURE_PTI))
		return;
	if (in_hardirq())
		return;
	sync_core();
}
