/* The CPUID instruction. */
#pragma once

#include <korvu/types.h>

static inline void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
				unsigned int *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx)
		     : "memory");
}

static inline void cpuid_count(unsigned int op, unsigned int count, unsigned int *eax,
			       unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}

static inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
			 unsigned int *edx)
{
	cpuid_count(op, 0, eax, ebx, ecx, edx);
}

static inline unsigned int cpuid_eax(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}

static inline unsigned int cpuid_edx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}
