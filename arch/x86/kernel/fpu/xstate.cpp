// The extended-state layout, the user image format and dynamic components.
//
// At boot CPUID leaf 0xD tells which components the processor saves with
// XSAVE and where each lives; from that come the kernel's buffer sizes and
// the values of XCR0, IA32_XSS and the XFD MSR every CPU is programmed
// with. Kernel buffers use the compacted format when the CPU has XSAVEC or
// XSAVES (each component follows the previous one, some aligned to 64
// bytes); user space always sees the standard format (each component at
// its CPUID offset), so images are converted on the way out and in.
//
// Dynamic components (AMX tile data) are enabled in XCR0 but kept off by
// XFD: a process must ask for them first (arch_prctl), and the first use
// traps (#NM) into xfd_enable_feature(), which gives the task a buffer
// large enough and switches XFD off for it.
//
// Permissions are per process and live in the thread-group leader's fpu;
// they only grow, and exec resets them. They are read and written under
// fpu_perm_lock.
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/msr.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/elf.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/regset.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

#include "internal.h"

#define XSTATE_CPUID 0xd
#define XSTATE_XTILE_CPUID 0x1d
#define FXSAVE_SIZE 512
#define XSAVE_HDR_OFFSET FXSAVE_SIZE
#define XSAVE_HDR_SIZE 64
#define XSAVE_AREA_START (FXSAVE_SIZE + XSAVE_HDR_SIZE)
#define XTILE_BYTES 1024

/* Components a kernel buffer may hold: user ones always, supervisor ones
 * only with XSAVES. */
#define XFEATURE_MASK_KERNEL_SUPPORTED (XFEATURE_MASK_USER_SUPPORTED | XFEATURE_MASK_SUPERVISOR_SUPPORTED)

static_assert(offsetof(struct fpstate, regs) == 64);
static_assert(offsetof(struct xregs_state, header) == XSAVE_HDR_OFFSET);
static_assert(offsetof(struct xregs_state, extended_state_area) == XSAVE_AREA_START);

/* What each component needs and how large the kernel expects it to be (0:
 * no known layout, never enabled). */
struct xfeature_desc {
	const char *name;
	int cpu_feature; /* -1: no CPU feature enables it */
	unsigned int size;
};

static const struct xfeature_desc xfeature_desc[XFEATURE_MAX] = {
	{"x87 floating point registers", X86_FEATURE_FPU, 160},
	{"SSE registers", X86_FEATURE_SSE, 256},
	{"AVX registers", X86_FEATURE_AVX, 256},
	{"MPX bounds registers", X86_FEATURE_MPX, 64},
	{"MPX CSR", X86_FEATURE_MPX, 64},
	{"AVX-512 opmask", X86_FEATURE_AVX512F, 64},
	{"AVX-512 Hi256", X86_FEATURE_AVX512F, 512},
	{"AVX-512 ZMM_Hi256", X86_FEATURE_AVX512F, 1024},
	{"Processor Trace (unused)", X86_FEATURE_INTEL_PT, 0},
	{"Protection Keys User registers", X86_FEATURE_OSPKE, 8},
	{"PASID state", X86_FEATURE_ENQCMD, 8},
	{"Control-flow User registers", X86_FEATURE_USER_SHSTK, 16},
	{"Control-flow Kernel registers (unused)", -1, 0},
	{"unknown xstate feature", -1, 0},
	{"unknown xstate feature", -1, 0},
	{"unknown xstate feature", X86_FEATURE_ARCH_LBR, 0},
	{"unknown xstate feature", -1, 0},
	{"AMX Tile config", X86_FEATURE_AMX_TILE, 64},
	{"AMX Tile data", X86_FEATURE_AMX_TILE, 0}, /* 1,024 bytes a tile name: leaf 0x1D */
};

/* The components a request by component number asks for: only tile data
 * can be requested. */
static u64 xstate_prctl_req(unsigned long nr)
{
	return nr == XFEATURE_XTILE_DATA ? XFEATURE_MASK_XTILE_DATA : 0;
}

extern "C" {

u32 xstate_offsets[XFEATURE_MAX];
u32 xstate_sizes[XFEATURE_MAX];
u32 xstate_flags[XFEATURE_MAX];
u64 xstate_fx_sw_bytes[6];

DEFINE_STATIC_KEY_FALSE(__fpu_state_size_dynamic);

}

/* Stands in for the thread group's signal-handler lock, which does not
 * exist before signals do: it serialises the permission updates of every
 * process. Interrupts off. */
static DEFINE_RAW_SPINLOCK(fpu_perm_lock);

static const char *xfeature_name(unsigned int nr)
{
	if (nr >= XFEATURE_MAX)
		return "unknown xstate feature";
	return xfeature_desc[nr].name;
}

static bool xfeature_enabled(int nr) { return fpu_kernel_cfg.max_features & BIT_ULL(nr); }
static bool xfeature_is_aligned64(int nr) { return xstate_flags[nr] & 2; }
static bool xfeature_is_supervisor(int nr) { return xstate_flags[nr] & 1; }

/* Components 2 and up of a mask, lowest first. */
#define for_each_extended_xfeature(bit, mask)                         \
	for ((bit) = XFEATURE_YMM; (bit) < XFEATURE_MAX; (bit)++)     \
		if (!((mask) & BIT_ULL(bit))) {                         \
		} else

extern "C" {

int xfeature_size(int xfeature_nr)
{
	unsigned int eax, ebx, ecx, edx;

	WARN_ON_ONCE(xfeature_nr < XFEATURE_YMM || xfeature_nr >= XFEATURE_MAX);
	cpuid_count(XSTATE_CPUID, xfeature_nr, &eax, &ebx, &ecx, &edx);
	return eax;
}

unsigned int xfeature_get_offset(u64 xcomp_bv, int xfeature)
{
	unsigned int offs;
	int i;

	if (!use_compacted() || xfeature <= XFEATURE_SSE)
		return xstate_offsets[xfeature];

	offs = XSAVE_AREA_START;
	for_each_extended_xfeature(i, xcomp_bv) {
		if (xfeature_is_aligned64(i))
			offs = ALIGN(offs, 64u);
		if (i == xfeature)
			break;
		offs += xstate_sizes[i];
	}
	return offs;
}

unsigned int xstate_calculate_size(u64 xfeatures, bool compacted)
{
	int topmost = fls64(xfeatures & (BIT_ULL(XFEATURE_MAX) - 1)) - 1;
	unsigned int offset;

	if (topmost <= XFEATURE_SSE)
		return sizeof(struct xregs_state);
	offset = compacted ? xfeature_get_offset(xfeatures, topmost) : xstate_offsets[topmost];
	return offset + xstate_sizes[topmost];
}

int cpu_has_xfeatures(u64 xfeatures_mask, const char **feature_name)
{
	u64 xfeatures_missing = xfeatures_mask & ~fpu_kernel_cfg.max_features;

	if (feature_name) {
		u64 named = xfeatures_missing ? xfeatures_missing : xfeatures_mask;
		int idx = named ? fls64(named) - 1 : 0;

		*feature_name = xfeature_name(min(idx, (int)XFEATURE_MAX));
	}
	return !xfeatures_missing;
}

void *__raw_xsave_addr(struct xregs_state *xsave, int xfeature_nr)
{
	u64 xcomp_bv = xsave->header.xcomp_bv;

	if (WARN_ON_ONCE(!xfeature_enabled(xfeature_nr)))
		return nullptr;
	if (use_compacted() && WARN_ON_ONCE(!(xcomp_bv & BIT_ULL(xfeature_nr))))
		return nullptr;
	return (u8 *)xsave + xfeature_get_offset(xcomp_bv, xfeature_nr);
}

void *get_xsave_addr(struct xregs_state *xsave, int xfeature_nr)
{
	if (!use_xsave())
		return nullptr;
	if (WARN_ON_ONCE(!xfeature_enabled(xfeature_nr)))
		return nullptr;
	/* A component in its initial state has no valid contents in the
	 * buffer. */
	if (!(xsave->header.xfeatures & BIT_ULL(xfeature_nr)))
		return nullptr;
	return __raw_xsave_addr(xsave, xfeature_nr);
}

void *get_xsave_addr_user(struct xregs_state *xsave, int xfeature_nr)
{
	if (WARN_ON_ONCE(!xfeature_enabled(xfeature_nr)))
		return nullptr;
	return (u8 *)xsave + xstate_offsets[xfeature_nr];
}

void fpstate_clear_xstate_component(struct fpstate *fpstate, unsigned int xfeature)
{
	void *addr = get_xsave_addr(&fpstate->regs.xsave, xfeature);

	if (addr)
		memset(addr, 0, xstate_sizes[xfeature]);
}

} // extern "C"

/* --- Programming a CPU --- */

static void xfd_set_state(u64 xfd)
{
	wrmsrl(MSR_IA32_XFD, xfd);
	this_cpu_write(xfd_state, xfd);
}

void xfd_update_state(struct fpstate *fpstate)
{
	if (fpu_state_size_dynamic() && this_cpu_read(xfd_state) != fpstate->xfd)
		xfd_set_state(fpstate->xfd);
}

extern "C" {

void fpu__init_cpu_xstate(void)
{
	if (!use_xsave() || !fpu_kernel_cfg.max_features)
		return;

	cr4_set_bits(X86_CR4_OSXSAVE);
	/* XCR0 enables every user component, the dynamic ones included;
	 * XFD keeps those off until a task has its buffer for them. */
	if (boot_cpu_has(X86_FEATURE_XFD))
		xfd_set_state(init_fpstate.xfd);
	xsetbv(XCR_XFEATURE_ENABLED_MASK, fpu_user_cfg.max_features);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		wrmsrl(MSR_IA32_XSS, xfeatures_mask_supervisor() | xfeatures_mask_independent());
}

void fpu__resume_cpu(void)
{
	fpu__init_cpu_xstate();
	if (fpu_state_size_dynamic())
		xfd_set_state(x86_task_fpu(current)->fpstate->xfd);
}

/* Debug check of a save or restore against the XFD state of this CPU: an
 * armed XFD for a component the operation touches in current's buffer
 * would lose or fault on that component. */
void xfd_validate_state(struct fpstate *fpstate, u64 mask, bool rstor)
{
	u64 xfd = this_cpu_read(xfd_state);
	bool valid;

	if (!fpu_state_size_dynamic() || fpstate->xfd == xfd)
		return;
	if (fpstate == x86_task_fpu(current)->fpstate)
		valid = false;
	else if (fpstate == &init_fpstate)
		/* Loading the initial state reads nothing from the buffer. */
		valid = rstor;
	else
		/* Another task's or a guest's buffer: its owner brings XFD in
		 * line before using it. */
		valid = true;
	WARN_ON_ONCE(!valid);
}

} // extern "C"

/* --- Boot-time discovery --- */

/* The leaf is dumped once per boot. */
static bool xstate_leaves_dumped;

/* Dumps the leaf when the layout does not add up. */
static void __init xstate_dump_leaves(void)
{
	unsigned int eax, ebx, ecx, edx;

	if (xstate_leaves_dumped)
		return;
	xstate_leaves_dumped = true;
	for (unsigned int i = 0; i <= 0x1c; i++) {
		cpuid_count(XSTATE_CPUID, i, &eax, &ebx, &ecx, &edx);
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", XSTATE_CPUID, i, eax,
			ebx, ecx, edx);
	}
}

void xstate_set_defaults(void)
{
	memset(xstate_offsets, 0, sizeof(xstate_offsets));
	memset(xstate_sizes, 0, sizeof(xstate_sizes));
	memset(xstate_flags, 0, sizeof(xstate_flags));
	memset(xstate_fx_sw_bytes, 0, sizeof(xstate_fx_sw_bytes));
	xstate_leaves_dumped = false;
	static_branch_disable(&__fpu_state_size_dynamic);
}

static void __init setup_xstate_cache(void)
{
	unsigned int eax, ebx, ecx, edx, last_good_offset;
	int i;

	/* The legacy components have a fixed place and size. */
	xstate_offsets[XFEATURE_FP] = 0;
	xstate_sizes[XFEATURE_FP] = offsetof(struct fxregs_state, xmm_space);
	xstate_offsets[XFEATURE_SSE] = xstate_sizes[XFEATURE_FP];
	xstate_sizes[XFEATURE_SSE] = sizeof(init_fpstate.regs.fxsave.xmm_space);

	last_good_offset = offsetof(struct xregs_state, extended_state_area);
	for_each_extended_xfeature(i, fpu_kernel_cfg.max_features) {
		cpuid_count(XSTATE_CPUID, i, &eax, &ebx, &ecx, &edx);
		xstate_sizes[i] = eax;
		xstate_flags[i] = ecx;
		/* Supervisor components have no place in the standard format. */
		if (xfeature_is_supervisor(i))
			continue;
		xstate_offsets[i] = ebx;
		WARN_ONCE(last_good_offset > xstate_offsets[i], "x86/fpu: misordered xstate at %d\n",
			  last_good_offset);
		last_good_offset = xstate_offsets[i];
	}
}

/* The tile data size follows from leaf 0x1D: bytes per tile and the most
 * tile names of any palette. */
static bool __init check_xtile_data_against_struct(int size)
{
	unsigned int max_palid, unused, eax, ebx, ecx, edx, max_tile = 0;

	cpuid_count(XSTATE_XTILE_CPUID, 0, &max_palid, &unused, &unused, &unused);
	for (unsigned int palid = 1; palid <= max_palid; palid++) {
		cpuid_count(XSTATE_XTILE_CPUID, palid, &eax, &ebx, &ecx, &edx);
		if ((eax >> 16) != XTILE_BYTES) {
			pr_err("%s: struct is %zu bytes, cpu xtile %d bytes\n", "XFEATURE_XTILE_DATA",
			       (size_t)XTILE_BYTES, eax >> 16);
			xstate_dump_leaves();
			return false;
		}
		max_tile = max(max_tile, ebx >> 16);
	}
	if (XTILE_BYTES * max_tile != (unsigned int)size) {
		pr_err("%s: calculated size is %u bytes, cpu state %d bytes\n", "XFEATURE_XTILE_DATA",
		       XTILE_BYTES * max_tile, size);
		xstate_dump_leaves();
		return false;
	}
	return true;
}

static bool __init check_xstate_against_struct(int nr)
{
	unsigned int expected = xfeature_desc[nr].size;
	int size = xfeature_size(nr);

	if (nr == XFEATURE_XTILE_DATA)
		return check_xtile_data_against_struct(size);
	if (!expected) {
		WARN_ONCE(1, "XSAVE consistency problem: No structure for xstate: %d\n", nr);
		xstate_dump_leaves();
		return false;
	}
	if ((unsigned int)size != expected) {
		WARN_ONCE(1, "[%s]: struct is %zu bytes, cpu state %d bytes\n", xfeature_name(nr),
			  (size_t)expected, size);
		xstate_dump_leaves();
		return false;
	}
	return true;
}

/* Every component has the size the kernel knows, and the sizes add up to
 * what CPUID says a buffer needs. */
static bool __init paranoid_xstate_size_valid(unsigned int kernel_size)
{
	bool compacted = use_compacted();
	unsigned int size;
	int i;

	for_each_extended_xfeature(i, fpu_kernel_cfg.max_features) {
		if (!check_xstate_against_struct(i))
			return false;
		if (!compacted && xfeature_is_supervisor(i)) {
			WARN_ONCE(1, "XSAVE consistency problem: Got supervisor feature %d, but XSAVES not advertised\n",
				  i);
			xstate_dump_leaves();
			return false;
		}
	}
	size = xstate_calculate_size(fpu_kernel_cfg.max_features, compacted);
	if (size != kernel_size) {
		WARN_ONCE(1, "XSAVE consistency problem: size %u != kernel_size %u\n", size, kernel_size);
		xstate_dump_leaves();
		return false;
	}
	return true;
}

/* CPUID(0xD, 1).EBX: the compacted size of every component XCR0 and
 * IA32_XSS enable. Independent components are saved apart (never in a task
 * buffer), so XSS leaves them out while the size is read. */
static unsigned int __init get_compacted_size(void)
{
	unsigned int eax, ebx, ecx, edx;
	u64 independent = xfeatures_mask_independent();
	u64 xss = 0;

	if (independent && boot_cpu_has(X86_FEATURE_XSAVES)) {
		rdmsrl(MSR_IA32_XSS, xss);
		wrmsrl(MSR_IA32_XSS, xss & ~independent);
	}
	cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
	if (independent && boot_cpu_has(X86_FEATURE_XSAVES))
		wrmsrl(MSR_IA32_XSS, xss);
	return ebx;
}

static unsigned int __init get_xsave_size_user(void)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	return ebx;
}

static bool __init init_xstate_size(void)
{
	unsigned int user_size = get_xsave_size_user();
	unsigned int kernel_size = use_compacted() ? get_compacted_size() : user_size;

	if (!paranoid_xstate_size_valid(kernel_size))
		return false;

	fpu_kernel_cfg.max_size = kernel_size;
	fpu_user_cfg.max_size = user_size;
	fpu_kernel_cfg.default_size = xstate_calculate_size(fpu_kernel_cfg.default_features, use_compacted());
	fpu_user_cfg.default_size = xstate_calculate_size(fpu_user_cfg.default_features, false);
	return true;
}

/* Back to FXSAVE and 512-byte buffers. */
static void __init fpu__init_disable_system_xstate(unsigned int legacy_size)
{
	fpu_kernel_cfg.max_features = 0;
	/* Nothing beyond x87 and SSE may be reported to user space or used
	 * as a save mask any more. */
	fpu_kernel_cfg.default_features = 0;
	fpu_user_cfg.max_features = 0;
	fpu_user_cfg.default_features = 0;
	cr4_clear_bits(X86_CR4_OSXSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);

	fpu_kernel_cfg.max_size = legacy_size;
	fpu_kernel_cfg.default_size = legacy_size;
	fpu_user_cfg.max_size = legacy_size;
	fpu_user_cfg.default_size = legacy_size;
	/* The XFD MSR is never written then. */
	init_fpstate.xfd = 0;
	fpstate_reset(x86_task_fpu(current));
}

static void __init print_xstate_features(void)
{
	static const u64 shown[] = {
		XFEATURE_MASK_FP,	 XFEATURE_MASK_SSE,	   XFEATURE_MASK_YMM,
		XFEATURE_MASK_BNDREGS,	 XFEATURE_MASK_BNDCSR,	   XFEATURE_MASK_OPMASK,
		XFEATURE_MASK_ZMM_Hi256, XFEATURE_MASK_Hi16_ZMM,   XFEATURE_MASK_PKRU,
		XFEATURE_MASK_PASID,	 XFEATURE_MASK_CET_USER,   XFEATURE_MASK_XTILE_CFG,
		XFEATURE_MASK_XTILE_DATA,
	};

	for (u64 mask : shown)
		if (fpu_kernel_cfg.max_features & mask)
			pr_info("x86/fpu: Supporting XSAVE feature 0x%03Lx: '%s'\n", mask,
				xfeature_name(fls64(mask) - 1));
}

/* The initial image: every component in its initial state, and the legacy
 * area with the values the hardware gives them. */
static void __init setup_init_fpu_buf(void)
{
	int err;

	print_xstate_features();
	xstate_init_xcomp_bv(&init_fpstate.regs.xsave, init_fpstate.xfeatures);

	/* The header lists no component: loading puts all of them into their
	 * initial state. */
	err = xrstor_insn_err(boot_cpu_has(X86_FEATURE_XSAVES), &init_fpstate.regs.xsave,
			      fpu_kernel_cfg.max_features & XFEATURE_MASK_FPSTATE);
	WARN_ON_ONCE(err);
	/* Read the legacy area back: its initial values are not all zero. */
	fxsave(&init_fpstate.regs.fxsave);
}

static void __init print_xstate_offset_size(void)
{
	int i;

	for_each_extended_xfeature(i, fpu_kernel_cfg.max_features)
		pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
			xfeature_get_offset(fpu_kernel_cfg.max_features, i), i, xstate_sizes[i]);
}

extern "C" void __init fpu__init_system_xstate(unsigned int legacy_size)
{
	unsigned int eax, ebx, ecx, edx;
	u64 xfeatures;
	int i;

	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		pr_info("x86/fpu: x87 FPU will use %s\n", "FXSAVE");
		return;
	}
	if (WARN_ON_ONCE(boot_cpu_data.cpuid_level < XSTATE_CPUID))
		return;

	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	fpu_kernel_cfg.max_features = eax + ((u64)edx << 32);
	cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
	fpu_kernel_cfg.max_features |= ecx + ((u64)edx << 32);

	if ((fpu_kernel_cfg.max_features & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       fpu_kernel_cfg.max_features);
		goto out_disable;
	}

	fpu_kernel_cfg.independent_features = fpu_kernel_cfg.max_features & XFEATURE_MASK_INDEPENDENT;

	/* A component whose instructions the CPU (or the command line) has
	 * turned off cannot be used. */
	for (i = 0; i < XFEATURE_MAX; i++) {
		int feature = xfeature_desc[i].cpu_feature;

		if (feature < 0 || !boot_cpu_has(feature))
			fpu_kernel_cfg.max_features &= ~BIT_ULL(i);
	}
	if (!boot_cpu_has(X86_FEATURE_XFD))
		fpu_kernel_cfg.max_features &= ~XFEATURE_MASK_USER_DYNAMIC;

	if (boot_cpu_has(X86_FEATURE_XSAVES))
		fpu_kernel_cfg.max_features &= XFEATURE_MASK_KERNEL_SUPPORTED;
	else
		fpu_kernel_cfg.max_features &= XFEATURE_MASK_USER_SUPPORTED;

	fpu_user_cfg.max_features = fpu_kernel_cfg.max_features & XFEATURE_MASK_USER_SUPPORTED;
	/* Dynamic components are not in any buffer until a task uses them. */
	fpu_kernel_cfg.default_features = fpu_kernel_cfg.max_features & ~XFEATURE_MASK_USER_DYNAMIC;
	fpu_user_cfg.default_features = fpu_user_cfg.max_features & ~XFEATURE_MASK_USER_DYNAMIC;
	init_fpstate.xfd = fpu_kernel_cfg.max_features & XFEATURE_MASK_USER_DYNAMIC;

	/* Nothing below may change the features any more. */
	xfeatures = fpu_kernel_cfg.max_features;

	if (boot_cpu_has(X86_FEATURE_XSAVEC) || boot_cpu_has(X86_FEATURE_XSAVES))
		setup_force_cpu_cap(X86_FEATURE_XCOMPACTED);

	fpu__init_cpu_xstate();
	setup_xstate_cache();

	if (!init_xstate_size())
		goto out_disable;

	fpstate_reset(x86_task_fpu(current));
	update_regset_xstate_info(fpu_user_cfg.max_size, fpu_user_cfg.max_features);

	init_fpstate.size = fpu_kernel_cfg.default_size;
	init_fpstate.xfeatures = fpu_kernel_cfg.default_features;
	if (init_fpstate.size > sizeof(init_fpstate.regs)) {
		pr_warn("x86/fpu: init_fpstate buffer too small (%zu < %d), disabling XSAVE\n",
			sizeof(init_fpstate.regs), init_fpstate.size);
		goto out_disable;
	}

	setup_init_fpu_buf();

	if (xfeatures != fpu_kernel_cfg.max_features) {
		pr_err("x86/fpu: xfeatures modified from 0x%016llx to 0x%016llx during init, disabling XSAVE\n",
		       xfeatures, fpu_kernel_cfg.max_features);
		goto out_disable;
	}

	setup_force_cpu_cap(X86_FEATURE_OSXSAVE);
	print_xstate_offset_size();
	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		fpu_kernel_cfg.max_features, fpu_kernel_cfg.max_size,
		use_compacted() ? "compacted" : "standard");
	return;

out_disable:
	fpu__init_disable_system_xstate(legacy_size);
}

/* Dynamic state sizes come into play once a component is kept off by
 * XFD. */
static int __init xfd_update_static_branch(void)
{
	if (init_fpstate.xfd)
		static_branch_enable(&__fpu_state_size_dynamic);
	return 0;
}
arch_initcall(xfd_update_static_branch);

/* --- Copy-out to the user image --- */

/* Copies a part of the legacy area from the buffer when its component is
 * in use, else from the initial image. */
static void copy_feature(bool from_xstate, struct membuf *to, const void *xstate, const void *init_xstate,
			 unsigned int size)
{
	membuf_write(to, from_xstate ? xstate : init_xstate, size);
}

extern "C" {

void __copy_xstate_to_uabi_buf(struct membuf to, struct fpstate *fpstate, u64 xfeatures, u32 pkru_val,
			       enum xstate_copy_mode copy_mode)
{
	const unsigned int off_mxcsr = offsetof(struct fxregs_state, mxcsr);
	struct xregs_state *xinit = &init_fpstate.regs.xsave;
	struct xregs_state *xsave = &fpstate->regs.xsave;
	struct xstate_header header;
	unsigned int zerofrom;
	int i;

	memset(&header, 0, sizeof(header));
	header.xfeatures = xsave->header.xfeatures;
	switch (copy_mode) {
	case XSTATE_COPY_FP:
		header.xfeatures &= XFEATURE_MASK_FP;
		break;
	case XSTATE_COPY_FX:
		header.xfeatures &= XFEATURE_MASK_FPSSE;
		break;
	case XSTATE_COPY_XSAVE:
		header.xfeatures &= fpstate->user_xfeatures & xfeatures;
		break;
	}

	/* x87 control words and pointers, up to MXCSR. */
	copy_feature(header.xfeatures & XFEATURE_MASK_FP, &to, &xsave->i387, &xinit->i387, off_mxcsr);
	/* MXCSR and its mask belong to SSE and to AVX. */
	copy_feature(header.xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM), &to, &xsave->i387.mxcsr,
		     &xinit->i387.mxcsr, 2 * sizeof(u32));
	copy_feature(header.xfeatures & XFEATURE_MASK_FP, &to, &xsave->i387.st_space, &xinit->i387.st_space,
		     sizeof(xsave->i387.st_space));
	copy_feature(header.xfeatures & XFEATURE_MASK_SSE, &to, &xsave->i387.xmm_space,
		     &xinit->i387.xmm_space, sizeof(xsave->i387.xmm_space));
	if (copy_mode != XSTATE_COPY_XSAVE)
		goto out;

	membuf_zero(&to, sizeof(xsave->i387.padding));
	membuf_write(&to, xstate_fx_sw_bytes, sizeof(xsave->i387.sw_reserved));
	membuf_write(&to, &header, sizeof(header));

	zerofrom = offsetof(struct xregs_state, extended_state_area);
	for_each_extended_xfeature(i, header.xfeatures) {
		if (zerofrom < xstate_offsets[i])
			membuf_zero(&to, xstate_offsets[i] - zerofrom);
		if (i == XFEATURE_PKRU) {
			/* The task's PKRU lives in its thread record while
			 * it runs; the caller passes it. */
			struct pkru_state pkru = {pkru_val, 0};

			membuf_write(&to, &pkru, sizeof(pkru));
		} else {
			const void *src = __raw_xsave_addr(xsave, i);

			if (src)
				membuf_write(&to, src, xstate_sizes[i]);
			else
				membuf_zero(&to, xstate_sizes[i]);
		}
		zerofrom = xstate_offsets[i] + xstate_sizes[i];
	}
out:
	if (to.left)
		membuf_zero(&to, to.left);
}

void copy_xstate_to_uabi_buf(struct membuf to, struct task_struct *tsk, enum xstate_copy_mode copy_mode)
{
	__copy_xstate_to_uabi_buf(to, x86_task_fpu(tsk)->fpstate, x86_task_fpu(tsk)->fpstate->user_xfeatures,
				  tsk->thread.pkru, copy_mode);
}

} // extern "C"

/* --- Copy-in from a user image --- */

static int copy_from_buffer(void *dst, unsigned int offset, unsigned int size, const void *kbuf,
			    const void __user *ubuf)
{
	if (kbuf) {
		memcpy(dst, (const u8 *)kbuf + offset, size);
		return 0;
	}
	return copy_from_user(dst, (const u8 __user *)ubuf + offset, size) ? -EFAULT : 0;
}

static int validate_user_xstate_header(const struct xstate_header *hdr, struct fpstate *fpstate)
{
	/* Only components user space may see, in the standard format. */
	if (hdr->xfeatures & ~fpstate->user_xfeatures)
		return -EINVAL;
	if (hdr->xcomp_bv)
		return -EINVAL;
	if (memchr_inv(hdr->reserved, 0, sizeof(hdr->reserved)))
		return -EINVAL;
	return 0;
}

/* One of kbuf (kernel memory) and ubuf (user memory) is the image. */
static int copy_uabi_to_xstate(struct fpstate *fpstate, const void *kbuf, const void __user *ubuf, u32 *pkru)
{
	struct xregs_state *xsave = &fpstate->regs.xsave;
	struct xstate_header hdr;
	int i, err;

	if (copy_from_buffer(&hdr, XSAVE_HDR_OFFSET, sizeof(hdr), kbuf, ubuf))
		return -EFAULT;
	err = validate_user_xstate_header(&hdr, fpstate);
	if (err)
		return err;

	if (hdr.xfeatures & (XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM)) {
		u32 mxcsr[2];

		if (copy_from_buffer(mxcsr, offsetof(struct fxregs_state, mxcsr), sizeof(mxcsr), kbuf, ubuf))
			return -EFAULT;
		if (mxcsr[0] & ~mxcsr_feature_mask)
			return -EINVAL;
		/* SSE and AVX use MXCSR even with the x87 part unused. */
		if (!(hdr.xfeatures & XFEATURE_MASK_FP)) {
			xsave->i387.mxcsr = mxcsr[0];
			xsave->i387.mxcsr_mask = mxcsr[1];
		}
	}

	for (i = 0; i < XFEATURE_MAX; i++) {
		void *dst;

		if (!(hdr.xfeatures & BIT_ULL(i)))
			continue;
		dst = __raw_xsave_addr(xsave, i);
		if (!dst)
			return -EINVAL;
		if (copy_from_buffer(dst, xstate_offsets[i], xstate_sizes[i], kbuf, ubuf))
			return -EFAULT;
	}

	if (pkru) {
		if (hdr.xfeatures & XFEATURE_MASK_PKRU)
			*pkru = ((struct pkru_state *)__raw_xsave_addr(xsave, XFEATURE_PKRU))->pkru;
		else
			*pkru = 0;
	}

	/* User components follow the image; supervisor ones keep theirs. */
	xsave->header.xfeatures &= XFEATURE_MASK_SUPERVISOR_ALL;
	xsave->header.xfeatures |= hdr.xfeatures;
	return 0;
}

extern "C" {

int copy_uabi_from_kernel_to_xstate(struct fpstate *fpstate, const void *kbuf, u32 *pkru)
{
	return copy_uabi_to_xstate(fpstate, kbuf, nullptr, pkru);
}

int copy_sigframe_from_user_to_xstate(struct task_struct *tsk, const void __user *ubuf)
{
	return copy_uabi_to_xstate(x86_task_fpu(tsk)->fpstate, nullptr, ubuf, &tsk->thread.pkru);
}

/* --- Independent components --- */

static bool validate_independent_components(u64 mask)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVES))
		return false;
	return !WARN_ON_ONCE(!mask || (mask & ~xfeatures_mask_independent()));
}

void xsaves(struct xregs_state *xstate, u64 mask)
{
	if (validate_independent_components(mask))
		WARN_ON_ONCE(xsave_insn_err(XSAVE_SUPERVISOR, xstate, mask));
}

void xrstors(struct xregs_state *xstate, u64 mask)
{
	if (validate_independent_components(mask))
		WARN_ON_ONCE(xrstor_insn_err(true, xstate, mask));
}

} // extern "C"

/* --- Permissions for dynamic components --- */

static struct fpu_state_perm *group_perm(bool guest)
{
	struct fpu *fpu = x86_task_fpu(current->group_leader);

	return guest ? &fpu->guest_perm : &fpu->perm;
}

static u64 xstate_get_group_perm(bool guest) { return READ_ONCE(group_perm(guest)->__state_perm); }

/* Every thread's alternate signal stack must hold a frame of the new user
 * size. No task has one before signal delivery exists. */
static int validate_sigaltstack(unsigned int usize) { return 0; }

/* Caller holds fpu_perm_lock. */
static int __xstate_request_perm(u64 permitted, u64 requested, bool guest)
{
	unsigned int ksize, usize;
	struct fpu_state_perm *perm;
	u64 mask;
	int ret;

	mask = permitted | requested;
	/* Task buffers also carry the supervisor components. */
	if (!guest)
		mask |= xfeatures_mask_supervisor();
	ksize = xstate_calculate_size(mask, use_compacted());
	usize = xstate_calculate_size(mask & XFEATURE_MASK_USER_SUPPORTED, false);

	if (!guest) {
		ret = validate_sigaltstack(usize);
		if (ret)
			return ret;
	}

	perm = group_perm(guest);
	/* Read without the lock by the quick checks. */
	WRITE_ONCE(perm->__state_perm, mask);
	perm->__state_size = ksize;
	perm->__user_state_size = usize;
	return 0;
}

static int xstate_request_perm(unsigned long idx, bool guest)
{
	u64 permitted, requested;
	unsigned long flags;
	int ret;

	if (idx >= XFEATURE_MAX)
		return -EINVAL;
	requested = xstate_prctl_req(idx);
	if (!requested || (fpu_user_cfg.max_features & requested) != requested)
		return -EOPNOTSUPP;

	permitted = xstate_get_group_perm(guest);
	if ((permitted & requested) == requested)
		return 0;

	raw_spin_lock_irqsave(&fpu_perm_lock, flags);
	permitted = xstate_get_group_perm(guest);
	/* A virtual machine's first buffer locks its permissions. */
	if (guest && (permitted & FPU_GUEST_PERM_LOCKED))
		ret = -EBUSY;
	else if ((permitted & requested) == requested)
		ret = 0;
	else
		ret = __xstate_request_perm(permitted, requested, guest);
	raw_spin_unlock_irqrestore(&fpu_perm_lock, flags);
	return ret;
}

/* A new process starts with its parent's permissions (a new thread shares
 * its leader's). */
void fpu_inherit_perms(struct fpu *dst_fpu)
{
	struct fpu *src_fpu;
	unsigned long flags;

	if (!fpu_state_size_dynamic())
		return;
	src_fpu = x86_task_fpu(current->group_leader);
	raw_spin_lock_irqsave(&fpu_perm_lock, flags);
	dst_fpu->perm = src_fpu->perm;
	dst_fpu->guest_perm = src_fpu->guest_perm;
	raw_spin_unlock_irqrestore(&fpu_perm_lock, flags);
}

/* The first guest buffer of a process fixes its guest permissions;
 * returns them as they were. */
u64 fpu_lock_guest_permissions(void)
{
	struct fpu_state_perm *perm;
	unsigned long flags;
	u64 old;

	raw_spin_lock_irqsave(&fpu_perm_lock, flags);
	perm = group_perm(true);
	old = perm->__state_perm;
	WRITE_ONCE(perm->__state_perm, old | FPU_GUEST_PERM_LOCKED);
	raw_spin_unlock_irqrestore(&fpu_perm_lock, flags);
	return old;
}

extern "C" {

u64 xstate_get_guest_group_perm(void) { return xstate_get_group_perm(true); }

long fpu_xstate_prctl(int option, unsigned long arg2)
{
	u64 __user *uptr = (u64 __user *)arg2;
	u64 value;

	switch (option) {
	case APRCTL_XCOMP_SUPPORTED:
		value = fpu_user_cfg.max_features | fpu_user_cfg.legacy_features;
		return put_user(value, uptr);
	case APRCTL_XCOMP_PERMITTED:
		value = xstate_get_group_perm(false) & XFEATURE_MASK_USER_SUPPORTED;
		return put_user(value, uptr);
	case APRCTL_XCOMP_GUEST_PERMITTED:
		value = xstate_get_group_perm(true) & XFEATURE_MASK_USER_SUPPORTED;
		return put_user(value, uptr);
	case APRCTL_XCOMP_REQUEST:
		return xstate_request_perm(arg2, false);
	case APRCTL_XCOMP_GUEST_REQUEST:
		return xstate_request_perm(arg2, true);
	default:
		return -EINVAL;
	}
}

} // extern "C"

/* --- First use of a dynamic component --- */

/* Gives current (or the guest) a buffer with room for xfeatures and
 * disarms XFD for them. */
static int fpstate_realloc(u64 xfeatures, unsigned int ksize, unsigned int usize, struct fpu_guest *guest_fpu)
{
	struct fpu *fpu = x86_task_fpu(current);
	struct fpstate *curfps, *newfps;
	bool in_use;

	newfps = (struct fpstate *)vzalloc(ksize + offsetof(struct fpstate, regs));
	if (!newfps)
		return -ENOMEM;
	newfps->size = ksize;
	newfps->user_size = usize;
	newfps->is_valloc = true;

	/* A guest's buffer is replaced whether installed or not. */
	curfps = guest_fpu ? guest_fpu->fpstate : fpu->fpstate;
	in_use = fpu->fpstate == curfps;

	if (guest_fpu) {
		newfps->is_guest = true;
		newfps->is_confidential = curfps->is_confidential;
		newfps->in_use = curfps->in_use;
		guest_fpu->xfeatures |= xfeatures;
		guest_fpu->uabi_size = usize;
	}

	fpregs_lock();
	/* The registers must hold the state before its buffer changes
	 * layout: the next save writes it into the new one. */
	if (in_use && test_thread_flag(TF_FPU_RELOAD))
		fpregs_restore_userregs();

	newfps->xfeatures = curfps->xfeatures | xfeatures;
	newfps->user_xfeatures = curfps->user_xfeatures | xfeatures;
	newfps->xfd = curfps->xfd & ~xfeatures;
	xstate_init_xcomp_bv(&newfps->regs.xsave, newfps->xfeatures);

	if (guest_fpu) {
		guest_fpu->fpstate = newfps;
		if (in_use)
			fpu->fpstate = newfps;
	} else {
		fpu->fpstate = newfps;
	}
	if (in_use)
		xfd_update_state(fpu->fpstate);
	fpregs_unlock();

	if (curfps->is_valloc)
		vfree(curfps);
	return 0;
}

extern "C" {

int __xfd_enable_feature(u64 xfd_err, struct fpu_guest *guest_fpu)
{
	u64 xfd_event = xfd_err & XFEATURE_MASK_USER_DYNAMIC;
	struct fpu_state_perm *perm;
	unsigned int ksize, usize;
	unsigned long flags;

	if (!xfd_event) {
		if (!guest_fpu)
			pr_err_once("XFD: Invalid xfd error: %016llx\n", xfd_err);
		return 0;
	}

	raw_spin_lock_irqsave(&fpu_perm_lock, flags);
	if ((xstate_get_group_perm(guest_fpu) & xfd_event) != xfd_event) {
		raw_spin_unlock_irqrestore(&fpu_perm_lock, flags);
		return -EPERM;
	}
	perm = group_perm(guest_fpu);
	ksize = perm->__state_size;
	usize = perm->__user_state_size;
	/* The sizes stay valid for this component even if more are
	 * permitted meanwhile. */
	raw_spin_unlock_irqrestore(&fpu_perm_lock, flags);

	if (fpstate_realloc(xfd_event, ksize, usize, guest_fpu))
		return -EFAULT;
	return 0;
}

int xfd_enable_feature(u64 xfd_err) { return __xfd_enable_feature(xfd_err, nullptr); }

/* --- Protection keys --- */

#define PKRU_AD_BIT 0x1u
#define PKRU_WD_BIT 0x2u
#define PKRU_BITS_PER_PKEY 2
#define PKEY_DISABLE_ACCESS 0x1
#define PKEY_DISABLE_WRITE 0x2
#define NR_PKEYS 16

int arch_set_user_pkey_access(struct task_struct *tsk, int pkey, unsigned long init_val)
{
	u32 old_pkru, new_pkru_bits = 0;
	int pkey_shift;

	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return -EINVAL;
	if (WARN_ON_ONCE(pkey < 0 || pkey >= NR_PKEYS))
		return -EINVAL;

	if (init_val & PKEY_DISABLE_ACCESS)
		new_pkru_bits |= PKRU_AD_BIT;
	if (init_val & PKEY_DISABLE_WRITE)
		new_pkru_bits |= PKRU_WD_BIT;
	pkey_shift = pkey * PKRU_BITS_PER_PKEY;
	new_pkru_bits <<= pkey_shift;

	old_pkru = rdpkru();
	new_pkru_bits |= old_pkru & ~((PKRU_AD_BIT | PKRU_WD_BIT) << pkey_shift);
	if (new_pkru_bits != old_pkru)
		wrpkru(new_pkru_bits);
	return 0;
}

/* --- /proc/PID/arch_status --- */

int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task)
{
	unsigned long timestamp;
	long delta;

	if (!boot_cpu_has(X86_FEATURE_AVX512F))
		return 0;

	timestamp = READ_ONCE(x86_task_fpu(task)->avx512_timestamp);
	if (!timestamp) {
		delta = -1;
	} else {
		delta = (long)(jiffies - timestamp);
		if (delta < 0)
			delta = LONG_MAX;
		/* Milliseconds as an unsigned int, as jiffies convert. */
		delta = (unsigned int)((unsigned long)delta * (1000 / HZ));
	}
	seq_printf(m, "AVX512_elapsed_ms:\t%ld\n", delta);
	return 0;
}

/* --- The XSAVE layout note of core dumps --- */

static unsigned int user_extended_components(void)
{
	return hweight64(fpu_user_cfg.max_features & ~XFEATURE_MASK_FPSSE);
}

int elf_coredump_extra_notes_size(void)
{
	unsigned int n = user_extended_components();

	if (!fpu_user_cfg.max_features)
		return 0;
	/* Note header, "KORVU" padded to 8 bytes, one record per component. */
	return 12 + 8 + n * sizeof(struct x86_xfeat_component);
}

} // extern "C"

/* Fills buf (at least elf_coredump_extra_notes_size() bytes) with the
 * note; returns the bytes written, or -1 when the records do not match the
 * header's count. */
int xstate_layout_note(void *buf, size_t size)
{
	struct {
		u32 n_namesz, n_descsz, n_type;
		char name[8];
	} __packed hdr = {6, 0, 0x205, "KORVU"};
	unsigned int n = user_extended_components(), written = 0;
	u8 *p = (u8 *)buf;
	int i;

	if (!fpu_user_cfg.max_features || size < (size_t)elf_coredump_extra_notes_size())
		return -1;
	hdr.n_descsz = n * sizeof(struct x86_xfeat_component);
	memcpy(p, &hdr, sizeof(hdr));
	p += sizeof(hdr);
	for_each_extended_xfeature(i, fpu_user_cfg.max_features) {
		struct x86_xfeat_component c = {(u32)i, xstate_sizes[i], xstate_offsets[i], 0};

		memcpy(p, &c, sizeof(c));
		p += sizeof(c);
		written++;
	}
	if (written != n)
		return -1;
	return p - (u8 *)buf;
}
