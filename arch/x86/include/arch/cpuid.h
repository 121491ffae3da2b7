/* Reading the processor's identification leaves. */
#pragma once

#include <arch/cpuid_insn.h>
#include <korvu/types.h>

/* Runs CPUID and returns all four registers or a chosen one. Leaf and subleaf travel in through
   the EAX and ECX outputs, so those pointers must differ. */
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
	/* The explicit subleaf 0 keeps a leftover ECX value from selecting another subleaf. */
	cpuid_count(op, 0, eax, ebx, ecx, edx);
}

static inline unsigned int cpuid_eax(unsigned int op)
{
	/* Executes CPUID afresh and drops three results; cpuid() gets several registers from one
	   execution. */
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}

static inline unsigned int cpuid_ebx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return b;
}

static inline unsigned int cpuid_ecx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return c;
}

static inline unsigned int cpuid_edx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}

/* Register order of the leaf arrays below. */
enum cpuid_regs_idx { CPUID_EAX = 0, CPUID_EBX, CPUID_ECX, CPUID_EDX };
