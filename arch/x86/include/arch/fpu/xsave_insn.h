/* The kinds of FPU state instruction the FPU code chooses between. */
#pragma once

/* XSAVE family, in the order in which boot-time patching prefers them: the
 * last one the CPU has wins. */
enum xsave_insn {
	XSAVE_PLAIN,
	XSAVE_OPT,
	XSAVE_COMPACT, /* XSAVEC */
	XSAVE_SUPERVISOR, /* XSAVES */
};

#define XCR_XFEATURE_ENABLED_MASK 0x0
#define XCR_XFEATURE_IN_USE_MASK 0x1
