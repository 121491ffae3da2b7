// Host build: a simulated FPU register file behind the FPU instructions of
// <arch/fpu/insn.h>, so that boot-time discovery, saving, restoring and
// the image conversions run unchanged in the host tests.
//
// The model follows the vendors' description closely enough to catch the
// faults that matter: XSAVE writes every requested component, XSAVEOPT,
// XSAVEC and XSAVES skip components in their initial state, the compacted
// forms lay components out one after the other (64-byte aligned where
// CPUID says so), and XRSTOR(S) refuse malformed headers with #GP.
#include <cstdlib>
#include <unistd.h>

#include <host/platform.h>

#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/msr-index.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

#include <host/fpu.h>

#include <arch/fpu/insn.h>

#define X86_TRAP_GP 13
#define MAX_COMPONENT_SIZE 8192

namespace {

struct sim_state {
	u64 xcr0;
	u64 xinuse;
	struct fxregs_state legacy;
	u8 comp[XFEATURE_MAX][MAX_COMPONENT_SIZE];
	u32 mxcsr_mask;
};

sim_state sim;

/* Written straight to the error stream: <stdio.h> cannot share a unit
 * with the kernel's sscanf under clang. */
[[noreturn]] void sim_die(const char *what)
{
	static const char prefix[] = "simulated FPU: ";

	if (write(2, prefix, sizeof(prefix) - 1) >= 0 && write(2, what, strlen(what)) >= 0)
		(void)!write(2, "\n", 1);
	abort();
}

void leaf_d(unsigned int sub, unsigned int *a, unsigned int *b, unsigned int *c, unsigned int *d)
{
	cpuid_count(0xd, sub, a, b, c, d);
}

u64 supported_xcr0()
{
	unsigned int a, b, c, d;

	leaf_d(0, &a, &b, &c, &d);
	return a | ((u64)d << 32);
}

bool has_insn(enum xsave_insn insn)
{
	unsigned int a, b, c, d;

	if (insn == XSAVE_PLAIN)
		return true;
	leaf_d(1, &a, &b, &c, &d);
	switch (insn) {
	case XSAVE_OPT: return a & 1;
	case XSAVE_COMPACT: return a & 2;
	default: return a & 8;
	}
}

u64 xss_value()
{
	u64 v = 0;

	host_msr_get(MSR_IA32_XSS, &v);
	return v;
}

void require_osxsave()
{
	if (!(host_cr4 & X86_CR4_OSXSAVE))
		sim_die("XSAVE instruction with CR4.OSXSAVE clear (#UD)");
}

unsigned int comp_size(int nr)
{
	unsigned int a, b, c, d;

	leaf_d(nr, &a, &b, &c, &d);
	if (a > MAX_COMPONENT_SIZE)
		sim_die("component larger than the simulation holds");
	return a;
}

/* Offset of component nr in an image laying out the components of
 * layout (compacted) or at its CPUID offset (standard). */
unsigned int comp_offset(int nr, bool compacted, u64 layout)
{
	unsigned int a, b, c, d, offs = 576;

	if (!compacted) {
		leaf_d(nr, &a, &b, &c, &d);
		return b;
	}
	for (int i = 2; i < XFEATURE_MAX; i++) {
		if (!(layout & BIT_ULL(i)))
			continue;
		leaf_d(i, &a, &b, &c, &d);
		if (c & 2)
			offs = (offs + 63) & ~63u;
		if (i == nr)
			return offs;
		offs += a;
	}
	sim_die("component not in the compacted layout");
}

void init_component(int nr)
{
	if (nr == XFEATURE_FP) {
		u32 mxcsr = sim.legacy.mxcsr, mxcsr_mask = sim.legacy.mxcsr_mask;
		u8 xmm[256];

		memcpy(xmm, sim.legacy.xmm_space, sizeof(xmm));
		memset(&sim.legacy, 0, offsetof(struct fxregs_state, padding));
		sim.legacy.cwd = FCW_DEFAULT;
		sim.legacy.mxcsr = mxcsr;
		sim.legacy.mxcsr_mask = mxcsr_mask;
		memcpy(sim.legacy.xmm_space, xmm, sizeof(xmm));
	} else if (nr == XFEATURE_SSE) {
		memset(sim.legacy.xmm_space, 0, sizeof(sim.legacy.xmm_space));
	} else {
		memset(sim.comp[nr], 0, MAX_COMPONENT_SIZE);
	}
	sim.xinuse &= ~BIT_ULL(nr);
}

/* The x87 part of the legacy area: everything below XMM0 but MXCSR and its
 * mask. */
void copy_x87(u8 *dst, const u8 *src)
{
	memcpy(dst, src, 24);
	memcpy(dst + 32, src + 32, 128);
}

/* The MXCSR bits the processor accepts: a reported mask of 0 comes from
 * processors that predate the field, which accept all but DAZ. */
u32 mxcsr_accepted() { return sim.mxcsr_mask ? sim.mxcsr_mask : 0xffbf; }

bool header_reserved_clear(const struct xstate_header *hdr, bool compacted)
{
	for (u64 r : hdr->reserved)
		if (r)
			return false;
	return compacted || !hdr->xcomp_bv;
}

} // namespace

struct host_fpu_counts host_fpu_counts;

void host_fpu_reset(void)
{
	memset(&sim, 0, sizeof(sim));
	sim.xcr0 = XFEATURE_MASK_FP;
	sim.legacy.cwd = FCW_DEFAULT;
	sim.legacy.mxcsr = MXCSR_DEFAULT;
	sim.mxcsr_mask = 0xffff;
	sim.legacy.mxcsr_mask = sim.mxcsr_mask;
	host_fpu_counts = {};
}

void host_fpu_set_mxcsr_mask(u32 mask) { sim.mxcsr_mask = sim.legacy.mxcsr_mask = mask; }

void host_fpu_write_component(int nr, const void *data, unsigned int size)
{
	if (nr == XFEATURE_FP)
		copy_x87((u8 *)&sim.legacy, (const u8 *)data);
	else if (nr == XFEATURE_SSE)
		memcpy(sim.legacy.xmm_space, data, size);
	else
		memcpy(sim.comp[nr], data, size);
	sim.xinuse |= BIT_ULL(nr);
}

void host_fpu_read_component(int nr, void *data, unsigned int size)
{
	if (nr == XFEATURE_FP)
		copy_x87((u8 *)data, (const u8 *)&sim.legacy);
	else if (nr == XFEATURE_SSE)
		memcpy(data, sim.legacy.xmm_space, size);
	else
		memcpy(data, sim.comp[nr], size);
}

u64 host_fpu_xinuse(void) { return sim.xinuse; }
struct fxregs_state *host_fpu_legacy(void) { return &sim.legacy; }

__attribute__((constructor)) static void host_fpu_power_on() { host_fpu_reset(); }

extern "C" {

u64 host_fpu_xgetbv(u32 index)
{
	require_osxsave();
	if (index == XCR_XFEATURE_ENABLED_MASK)
		return sim.xcr0;
	if (index == XCR_XFEATURE_IN_USE_MASK)
		return sim.xinuse & sim.xcr0;
	sim_die("XGETBV of an unknown register (#GP)");
}

void host_fpu_xsetbv(u32 index, u64 value)
{
	require_osxsave();
	if (index != XCR_XFEATURE_ENABLED_MASK || !(value & XFEATURE_MASK_FP) ||
	    ((value & XFEATURE_MASK_YMM) && !(value & XFEATURE_MASK_SSE)) || (value & ~supported_xcr0()))
		sim_die("XSETBV with an invalid value (#GP)");
	sim.xcr0 = value;
}

void host_fpu_fninit(void) { init_component(XFEATURE_FP); }
u16 host_fpu_fnstsw(void) { return sim.legacy.swd; }
u16 host_fpu_fnstcw(void) { return sim.legacy.cwd; }

void host_fpu_fxsave(struct fxregs_state *fx)
{
	memcpy(fx, &sim.legacy, offsetof(struct fxregs_state, sw_reserved));
	fx->mxcsr_mask = sim.mxcsr_mask;
	host_fpu_counts.xsave++;
}

int host_fpu_fxrstor(const struct fxregs_state *fx)
{
	if (fx->mxcsr & ~mxcsr_accepted())
		return X86_TRAP_GP;
	memcpy(&sim.legacy, fx, offsetof(struct fxregs_state, padding));
	sim.legacy.mxcsr_mask = sim.mxcsr_mask;
	sim.xinuse |= XFEATURE_MASK_FPSSE;
	host_fpu_counts.xrstor++;
	return 0;
}

void host_fpu_ldmxcsr(u32 mxcsr)
{
	if (mxcsr & ~mxcsr_accepted())
		sim_die("LDMXCSR with reserved bits (#GP)");
	sim.legacy.mxcsr = mxcsr;
	host_fpu_counts.ldmxcsr++;
}

int host_fpu_xsave(enum xsave_insn insn, struct xregs_state *xsave, u64 mask)
{
	bool compacted = insn >= XSAVE_COMPACT;
	bool optimized = insn != XSAVE_PLAIN;
	u64 rfbm;
	u8 *buf = (u8 *)xsave;

	require_osxsave();
	if (!has_insn(insn))
		sim_die("XSAVE form the CPU does not have (#UD)");
	if ((unsigned long)xsave & 63)
		return X86_TRAP_GP;

	rfbm = mask & (sim.xcr0 | (insn == XSAVE_SUPERVISOR ? xss_value() : 0));

	if ((rfbm & XFEATURE_MASK_FP) && (!optimized || (sim.xinuse & XFEATURE_MASK_FP)))
		copy_x87(buf, (const u8 *)&sim.legacy);
	if (rfbm & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM)) {
		xsave->i387.mxcsr = sim.legacy.mxcsr;
		xsave->i387.mxcsr_mask = sim.mxcsr_mask;
	}
	if ((rfbm & XFEATURE_MASK_SSE) && (!optimized || (sim.xinuse & XFEATURE_MASK_SSE)))
		memcpy(xsave->i387.xmm_space, sim.legacy.xmm_space, sizeof(sim.legacy.xmm_space));

	for (int i = 2; i < XFEATURE_MAX; i++) {
		if (!(rfbm & BIT_ULL(i)))
			continue;
		if (optimized && !(sim.xinuse & BIT_ULL(i)))
			continue;
		memcpy(buf + comp_offset(i, compacted, rfbm), sim.comp[i], comp_size(i));
	}

	if (compacted) {
		memset(&xsave->header, 0, sizeof(xsave->header));
		xsave->header.xfeatures = rfbm & sim.xinuse;
		xsave->header.xcomp_bv = rfbm | XCOMP_BV_COMPACTED_FORMAT;
	} else {
		/* Only the requested bits of the header change. */
		xsave->header.xfeatures = (xsave->header.xfeatures & ~rfbm) | (rfbm & sim.xinuse);
	}
	host_fpu_counts.xsave++;
	return 0;
}

int host_fpu_xrstor(bool supervisor, const struct xregs_state *xsave, u64 mask)
{
	const struct xstate_header *hdr = &xsave->header;
	bool compacted = hdr->xcomp_bv & XCOMP_BV_COMPACTED_FORMAT;
	u64 layout = hdr->xcomp_bv & ~XCOMP_BV_COMPACTED_FORMAT;
	u64 enabled, rfbm;
	const u8 *buf = (const u8 *)xsave;

	require_osxsave();
	if (supervisor && !has_insn(XSAVE_SUPERVISOR))
		sim_die("XRSTORS without XSAVES (#UD)");
	if ((unsigned long)xsave & 63)
		return X86_TRAP_GP;

	enabled = sim.xcr0 | (supervisor ? xss_value() : 0);
	if ((supervisor && !compacted) || (compacted && !supervisor && !has_insn(XSAVE_COMPACT)))
		return X86_TRAP_GP;
	if (!header_reserved_clear(hdr, compacted))
		return X86_TRAP_GP;
	if (compacted ? ((layout & ~enabled) || (hdr->xfeatures & ~layout)) : (hdr->xfeatures & ~sim.xcr0))
		return X86_TRAP_GP;

	rfbm = mask & enabled;
	if (rfbm & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM)) {
		u32 mxcsr = MXCSR_DEFAULT;

		if (!compacted || (hdr->xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM)))
			mxcsr = xsave->i387.mxcsr;
		if (mxcsr & ~mxcsr_accepted())
			return X86_TRAP_GP;
		sim.legacy.mxcsr = mxcsr;
	}

	for (int i = 0; i < XFEATURE_MAX; i++) {
		if (!(rfbm & BIT_ULL(i)))
			continue;
		if (!(hdr->xfeatures & BIT_ULL(i))) {
			init_component(i);
			continue;
		}
		if (i == XFEATURE_FP)
			copy_x87((u8 *)&sim.legacy, buf);
		else if (i == XFEATURE_SSE)
			memcpy(sim.legacy.xmm_space, xsave->i387.xmm_space, sizeof(sim.legacy.xmm_space));
		else
			memcpy(sim.comp[i], buf + comp_offset(i, compacted, layout), comp_size(i));
		sim.xinuse |= BIT_ULL(i);
	}
	host_fpu_counts.xrstor++;
	return 0;
}

void host_fpu_tilerelease(void)
{
	init_component(XFEATURE_XTILE_CFG);
	init_component(XFEATURE_XTILE_DATA);
}

void host_fpu_leak_fixup(void) {}

void fpu_reset_from_exception_fixup(void);

} // extern "C"

/* The sizes of leaf 0xD that follow XCR0 and IA32_XSS: sub-leaf 0 EBX is
 * the standard size of what XCR0 enables, sub-leaf 1 EBX the compacted size
 * of what XCR0 and IA32_XSS enable. */
bool host_fpu_cpuid(unsigned int leaf, unsigned int subleaf, unsigned int regs[4])
{
	static bool inside;
	u64 enabled;
	unsigned int size = 576;

	if (inside || leaf != 0xd || subleaf > 1)
		return false;
	inside = true;
	cpuid_count(leaf, subleaf, &regs[0], &regs[1], &regs[2], &regs[3]);
	enabled = sim.xcr0 | (subleaf ? xss_value() : 0);
	for (int i = 2; i < XFEATURE_MAX; i++)
		if (enabled & BIT_ULL(i))
			size = subleaf ? comp_offset(i, true, enabled) + comp_size(i)
				       : max(size, comp_offset(i, false, 0) + comp_size(i));
	regs[1] = size;
	inside = false;
	return true;
}

int host_fpu_best_xsave(void)
{
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		return XSAVE_SUPERVISOR;
	if (boot_cpu_has(X86_FEATURE_XSAVEC))
		return XSAVE_COMPACT;
	if (boot_cpu_has(X86_FEATURE_XSAVEOPT))
		return XSAVE_OPT;
	return XSAVE_PLAIN;
}

bool host_fpu_has_xsaves(void) { return boot_cpu_has(X86_FEATURE_XSAVES); }

void host_fpu_restore_fault(void)
{
	WARN_ONCE(1, "Bad FPU state detected at %pB, reinitializing FPU registers.",
		  __builtin_return_address(0));
	fpu_reset_from_exception_fixup();
}
