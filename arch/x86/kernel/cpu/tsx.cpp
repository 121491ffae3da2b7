// TSX control: transactional memory on, off, or always aborting.
//
// The boot processor chooses the state once from its capabilities and the
// "tsx" option; every secondary then programs its own control register to
// match. The feature bits of all processors follow the choice, so nothing
// later sees TSX that is switched off.
#include <arch/cmdline.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/speculation-ctrl.h>
#include <arch/tsx.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "tsx: " fmt

extern "C" {

enum tsx_ctrl_states tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;

static void tsx_set_ctrl_bits(bool set)
{
	u64 v;

	rdmsrl(MSR_IA32_TSX_CTRL, v);
	if (set)
		v |= TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR;
	else
		v &= ~(TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR);
	wrmsrl(MSR_IA32_TSX_CTRL, v);
}

static void tsx_clear_cpuid(void)
{
	u64 v;

	if (boot_cpu_has(X86_FEATURE_RTM_ALWAYS_ABORT) && boot_cpu_has(X86_FEATURE_TSX_FORCE_ABORT)) {
		rdmsrl(MSR_TSX_FORCE_ABORT, v);
		wrmsrl(MSR_TSX_FORCE_ABORT, v | MSR_TFA_TSX_CPUID_CLEAR);
	} else if (boot_cpu_has(X86_FEATURE_MSR_TSX_CTRL)) {
		rdmsrl(MSR_IA32_TSX_CTRL, v);
		wrmsrl(MSR_IA32_TSX_CTRL, v | TSX_CTRL_CPUID_CLEAR);
	}
}

/* Firmware in developer mode may leave RTM allowed on a processor that is
 * meant to abort every transaction: take the permission back. */
static void tsx_dev_mode_disable(void)
{
	u64 mcu_opt_ctrl;

	if (!boot_cpu_has_bug(X86_BUG_TAA) || !boot_cpu_has(X86_FEATURE_MSR_TSX_CTRL) ||
	    !boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		return;
	rdmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_opt_ctrl);
	if (mcu_opt_ctrl & RTM_ALLOW) {
		wrmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_opt_ctrl & ~RTM_ALLOW);
		setup_force_cpu_cap(X86_FEATURE_RTM_ALWAYS_ABORT);
	}
}

static enum tsx_ctrl_states x86_get_tsx_auto_mode(void)
{
	return boot_cpu_has_bug(X86_BUG_TAA) ? TSX_CTRL_DISABLE : TSX_CTRL_ENABLE;
}

void tsx_init(void)
{
	char arg[5] = {};
	int ret;

	tsx_dev_mode_disable();
	if (boot_cpu_has(X86_FEATURE_RTM_ALWAYS_ABORT)) {
		tsx_ctrl_state = TSX_CTRL_RTM_ALWAYS_ABORT;
		tsx_clear_cpuid();
		setup_clear_cpu_cap(X86_FEATURE_RTM);
		setup_clear_cpu_cap(X86_FEATURE_HLE);
		return;
	}
	if (!(x86_read_arch_cap_msr() & ARCH_CAP_TSX_CTRL_MSR)) {
		tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;
		return;
	}
	/* The register exists on this part although no CPUID bit says so. */
	setup_force_cpu_cap(X86_FEATURE_MSR_TSX_CTRL);

	ret = cmdline_find_option(boot_command_line, "tsx", arg, sizeof(arg));
	if (ret < 0) {
		tsx_ctrl_state = TSX_CTRL_DISABLE;
	} else if (!strcmp(arg, "on")) {
		tsx_ctrl_state = TSX_CTRL_ENABLE;
	} else if (!strcmp(arg, "off")) {
		tsx_ctrl_state = TSX_CTRL_DISABLE;
	} else if (!strcmp(arg, "auto")) {
		tsx_ctrl_state = x86_get_tsx_auto_mode();
	} else {
		tsx_ctrl_state = TSX_CTRL_DISABLE;
		pr_err("invalid option, defaulting to off\n");
	}

	if (tsx_ctrl_state == TSX_CTRL_DISABLE) {
		tsx_set_ctrl_bits(true);
		setup_clear_cpu_cap(X86_FEATURE_RTM);
		setup_clear_cpu_cap(X86_FEATURE_HLE);
	} else {
		tsx_set_ctrl_bits(false);
		setup_force_cpu_cap(X86_FEATURE_RTM);
		setup_force_cpu_cap(X86_FEATURE_HLE);
	}
}

void tsx_ap_init(void)
{
	tsx_dev_mode_disable();
	switch (tsx_ctrl_state) {
	case TSX_CTRL_ENABLE:
		tsx_set_ctrl_bits(false);
		break;
	case TSX_CTRL_DISABLE:
		tsx_set_ctrl_bits(true);
		break;
	case TSX_CTRL_RTM_ALWAYS_ABORT:
		tsx_clear_cpuid();
		break;
	case TSX_CTRL_NOT_SUPPORTED:
		break;
	}
}

} // extern "C"
