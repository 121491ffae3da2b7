/* Host build: CPUID answers come from a table the test sets up, so results
 * do not depend on the machine running the tests. */
#pragma once

extern "C" void host_cpuid(unsigned int leaf, unsigned int subleaf, unsigned int *eax,
			   unsigned int *ebx, unsigned int *ecx, unsigned int *edx);

static inline void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
				unsigned int *edx)
{
	host_cpuid(*eax, *ecx, eax, ebx, ecx, edx);
}
