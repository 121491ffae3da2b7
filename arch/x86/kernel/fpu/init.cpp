// FPU detection and enabling at boot.
//
// The boot CPU's final set-up calls fpu__init_system() once and then
// fpu__init_cpu(); every other CPU calls fpu__init_cpu() as it starts. The
// legacy (FXSAVE) configuration fixed here is what the XSAVE discovery
// starts from, and what stays when the processor has no XSAVE.
#include <arch/cpufeature.h>
#include <arch/processor-flags.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <korvu/bitops.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "internal.h"

/* The register area must end the task record: records are allocated only
 * as large as the default state needs. */
static_assert(offsetof(struct task_struct, thread.fpu.__fpstate.regs) + sizeof(union fpregs_state) ==
	      sizeof(struct task_struct));

extern "C" {

int arch_task_struct_size = sizeof(struct task_struct);

/* MXCSR bits the processor accepts; the others fault when loaded. */
u32 mxcsr_feature_mask = 0xffffffffu;

void fpu__init_cpu(void)
{
	unsigned long cr0;

	cr4_set_bits(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);
	cr0 = native_read_cr0();
	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	native_write_cr0(cr0);
	/* Drop any x87 state the firmware left pending. */
	fninit();
	fpu__init_cpu_xstate();
}

unsigned long fpu__get_fpstate_size(void)
{
	unsigned long size = fpu_user_cfg.max_size + sizeof(struct fregs_state);

	/* The magic word that ends an extended signal frame. */
	if (use_xsave())
		size += sizeof(u32);
	return size;
}

} // extern "C"

/* Only a processor without CPUID can lack the FPU without saying so. */
static void __init fpu__probe_without_cpuid(void)
{
	unsigned long cr0;
	u16 fsw, fcw;

	if (boot_cpu_has(X86_FEATURE_CPUID) ||
	    test_bit(X86_FEATURE_FPU, (unsigned long *)cpu_caps_cleared))
		return;

	cr0 = native_read_cr0();
	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	native_write_cr0(cr0);
	fninit();
	fsw = fnstsw();
	fcw = fnstcw();
	pr_info("x86/fpu: Probing for FPU: FSW=0x%04hx FCW=0x%04hx\n", fsw, fcw);
	if (fsw == 0 && (fcw & 0x103f) == 0x003f)
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_FPU);
	else
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_FPU);
}

/* FXSAVE reports which MXCSR bits exist; an old processor reports 0, which
 * means everything but denormals-are-zero. */
static void __init fpu__init_system_mxcsr(void)
{
	static struct fxregs_state fxregs __aligned(16);
	u32 mask;

	memset(&fxregs, 0, sizeof(fxregs));
	fxsave(&fxregs);
	mask = fxregs.mxcsr_mask;
	if (!mask)
		mask = 0x0000ffbf;
	mxcsr_feature_mask &= mask;
}

void fpu_set_defaults(void)
{
	fpu_kernel_cfg = {};
	fpu_user_cfg = {};
	memset(&init_fpstate, 0, sizeof(init_fpstate));
	mxcsr_feature_mask = 0xffffffffu;
	arch_task_struct_size = sizeof(struct task_struct);
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	this_cpu_write(in_kernel_fpu, false);
	this_cpu_write(xfd_state, 0);
	xstate_set_defaults();
}

extern "C" void __init fpu__init_system(void)
{
	fpu_set_defaults();
	fpstate_reset(x86_task_fpu(current));
	fpu__probe_without_cpuid();

	if (!boot_cpu_has(X86_FEATURE_FPU)) {
		pr_emerg("x86/fpu: Giving up, no FPU found and no math emulation present\n");
		cpu_halt_forever();
	}

	fpu__init_cpu();
	fpstate_init_user(&init_fpstate);
	fpu__init_system_mxcsr();

	fpu_kernel_cfg.max_size = sizeof(struct fxregs_state);
	fpu_kernel_cfg.default_size = sizeof(struct fxregs_state);
	fpu_user_cfg.max_size = sizeof(struct fxregs_state);
	fpu_user_cfg.default_size = sizeof(struct fxregs_state);
	fpu_user_cfg.legacy_features = XFEATURE_MASK_FPSSE;
	fpstate_reset(x86_task_fpu(current));

	fpu__init_system_xstate(sizeof(struct fxregs_state));

	arch_task_struct_size =
		offsetof(struct task_struct, thread.fpu.__fpstate.regs) + fpu_kernel_cfg.default_size;
}
