/* Test-side control of the host's simulated FPU (arch/host/fpu_host.cpp).
 *
 * The simulation keeps one register file: the legacy area, the extended
 * components by number and the XINUSE bits, and follows the CPUID table
 * of host/platform.h for which components exist, their sizes, standard
 * offsets and alignment, and which XSAVE instructions the CPU has. Faults
 * (#GP) are returned as trap numbers; an instruction the CPU lacks, or one
 * executed without CR4.OSXSAVE, ends the test program. */
#pragma once

#include <arch/fpu/types.h>

struct host_fpu_counts {
	unsigned int xsave;  /* any XSAVE form and FXSAVE */
	unsigned int xrstor; /* any XRSTOR form and FXRSTOR */
	unsigned int ldmxcsr;
};

/* Back to the power-on state: XCR0 = x87 only, every component in its
 * initial state, MXCSR mask 0xffff, counts 0. */
void host_fpu_reset(void);
/* What FXSAVE reports as the MXCSR mask (0: a processor that predates the
 * field, which accepts every bit but denormals-are-zero). */
void host_fpu_set_mxcsr_mask(u32 mask);
extern struct host_fpu_counts host_fpu_counts;

/* Leaf 0xD as the processor answers it once XCR0 and IA32_XSS are set
 * (install with host_cpuid_set_hook). */
bool host_fpu_cpuid(unsigned int leaf, unsigned int subleaf, unsigned int regs[4]);

/* A component's register contents (size bytes), marked in use. */
void host_fpu_write_component(int nr, const void *data, unsigned int size);
void host_fpu_read_component(int nr, void *data, unsigned int size);
u64 host_fpu_xinuse(void);
/* The legacy area (512 bytes, bytes 464-511 unused). */
struct fxregs_state *host_fpu_legacy(void);
