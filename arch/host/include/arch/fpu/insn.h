/* The FPU and XSAVE instructions of the host build: each runs on the
 * simulated register file of arch/host/fpu_host.cpp (test controls in
 * <host/fpu.h>). */
#pragma once

#include <arch/fpu/types.h>
#include <arch/fpu/xsave_insn.h>
#include <korvu/types.h>

extern "C" {
u64 host_fpu_xgetbv(u32 index);
void host_fpu_xsetbv(u32 index, u64 value);
void host_fpu_fninit(void);
u16 host_fpu_fnstsw(void);
u16 host_fpu_fnstcw(void);
void host_fpu_fxsave(struct fxregs_state *fx);
int host_fpu_fxrstor(const struct fxregs_state *fx);
void host_fpu_ldmxcsr(u32 mxcsr);
int host_fpu_xsave(enum xsave_insn insn, struct xregs_state *xsave, u64 mask);
/* supervisor: XRSTORS, else XRSTOR. */
int host_fpu_xrstor(bool supervisor, const struct xregs_state *xsave, u64 mask);
void host_fpu_tilerelease(void);
void host_fpu_leak_fixup(void);
}

static inline u64 xgetbv(u32 index) { return host_fpu_xgetbv(index); }
static inline void xsetbv(u32 index, u64 value) { host_fpu_xsetbv(index, value); }
static inline void fninit(void) { host_fpu_fninit(); }
static inline u16 fnstsw(void) { return host_fpu_fnstsw(); }
static inline u16 fnstcw(void) { return host_fpu_fnstcw(); }
static inline void fxsave(struct fxregs_state *fx) { host_fpu_fxsave(fx); }
static inline void ldmxcsr(u32 mxcsr) { host_fpu_ldmxcsr(mxcsr); }
static inline void tilerelease(void) { host_fpu_tilerelease(); }
static inline void fxsave_leak_fixup(void) { host_fpu_leak_fixup(); }

static inline int xsave_insn_err(enum xsave_insn insn, struct xregs_state *xsave, u64 mask)
{
	return host_fpu_xsave(insn, xsave, mask);
}

static inline int xrstor_insn_err(bool supervisor, const struct xregs_state *xsave, u64 mask)
{
	return host_fpu_xrstor(supervisor, xsave, mask);
}

/* Boot-time patching picks the save instruction on the machine; the host
 * makes the same choice each time. */
int host_fpu_best_xsave(void);
static inline int os_xsave_err(struct xregs_state *xsave, u64 mask)
{
	return host_fpu_xsave((enum xsave_insn)host_fpu_best_xsave(), xsave, mask);
}

bool host_fpu_has_xsaves(void);

/* A fault in a restore of a task buffer is repaired as the exception-table
 * entry of the machine would: a warning and the initial state. */
void host_fpu_restore_fault(void);

static inline void xrstor_fixup(const struct xregs_state *xsave, u64 mask)
{
	if (host_fpu_xrstor(host_fpu_has_xsaves(), xsave, mask))
		host_fpu_restore_fault();
}

static inline void fxrstor_fixup(const struct fxregs_state *fx)
{
	if (host_fpu_fxrstor(fx))
		host_fpu_restore_fault();
}

static inline void fwait_fixup(void) {}
