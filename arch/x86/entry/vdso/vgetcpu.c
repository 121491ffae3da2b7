/* getcpu from user space: the kernel keeps each processor's number and
 * node in its TSC_AUX register and in the limit of a per-processor
 * segment. */
#include <arch/segment.h>

#include "vdso_user.h"

static inline unsigned int vdso_read_cpunode(void)
{
	unsigned int p;

	/* RDPID where the processor has it, else the segment limit. */
	__asm__ volatile(VDSO_ALTERNATIVE("movl $" __vdso_str(__CPUNODE_SEG) ", %%eax; lsll %%eax, %%eax",
					  ".byte 0xf3, 0x0f, 0xc7, 0xf8", X86_FEATURE_RDPID)
			 : "=a"(p));
	return p;
}

long __vdso_getcpu(unsigned int *cpu, unsigned int *node, void *unused)
{
	unsigned int p = vdso_read_cpunode();

	if (cpu)
		*cpu = p & CPUNODE_CPU_MASK;
	if (node)
		*node = p >> CPUNODE_CPU_BITS;
	return 0;
}
VDSO_WEAK_ALIAS(getcpu);
