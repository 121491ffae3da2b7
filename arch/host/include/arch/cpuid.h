/* Host build: CPUID answers come from a table the test sets up, so results
 * do not depend on the machine running the tests. */
#pragma once

#include <korvu/types.h>

extern "C" void host_cpuid(unsigned int leaf, unsigned int subleaf, unsigned int *eax,
			   unsigned int *ebx, unsigned int *ecx, unsigned int *edx);

static inline void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
				unsigned int *edx)
{
	host_cpuid(*eax, *ecx, eax, ebx, ecx, edx);
}

static inline void cpuid_count(unsigned int op, unsigned int count, unsigned int *eax,
			       unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	host_cpuid(op, count, eax, ebx, ecx, edx);
}

static inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
			 unsigned int *edx)
{
	host_cpuid(op, 0, eax, ebx, ecx, edx);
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
