// The idle routine and the "idle=" option.
//
// The routine is chosen once at boot: MWAIT where the processor offers it
// without errata, else HLT. The idle loop calls it with interrupts off; it
// returns with them on.
#include <arch/tlbflush.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/prctl.h>
#include <arch/cpufeature.h>
#include <arch/nmi.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <arch/tsc.h>
#include <korvu/cpu.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/printk.h>
#include <korvu/string.h>

enum idle_boot_override { IDLE_NO_OVERRIDE = 0, IDLE_HALT, IDLE_NOMWAIT, IDLE_POLL };

extern "C" {

unsigned long boot_option_idle_override = IDLE_NO_OVERRIDE;
static void (*x86_idle)(void);

/* The idle loop polls while this is positive. */
int cpu_idle_force_poll;

static void default_idle(void)
{
	safe_halt();
	local_irq_disable();
}

static void mwait_idle(void)
{
	/* The idle loop's flags word would be monitored here; until
	 * interrupts are on, HLT serves. */
	default_idle();
}

static bool prefer_mwait_c1_over_halt(void)
{
	u32 eax, ebx, ecx, edx;

	if (!boot_cpu_has(X86_FEATURE_MONITOR) || boot_cpu_has_bug(X86_BUG_MONITOR) ||
	    boot_cpu_has_bug(X86_BUG_APIC_C1E))
		return false;
	cpuid(5, &eax, &ebx, &ecx, &edx);
	if (!(ecx & 1))
		return true;
	return (edx >> 4) & 0xf;
}

void __init select_idle_routine(void)
{
	if (boot_option_idle_override == IDLE_POLL) {
		/* Until the polling-idle warning: nothing says that polling
		 * slows the sibling threads of a core. */
		return;
	}
	if (x86_idle)
		return;
	if (boot_option_idle_override == IDLE_NO_OVERRIDE && prefer_mwait_c1_over_halt()) {
		pr_info("process: using mwait in idle threads\n");
		x86_idle = mwait_idle;
		return;
	}
	x86_idle = default_idle;
}

void arch_cpu_idle(void)
{
	if (x86_idle)
		x86_idle();
	else
		default_idle();
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_force_poll++;
	} else if (!strcmp(str, "halt")) {
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("idle", idle_setup);

} // extern "C"

/* --- The time-stamp counter's user access (prctl and strict seccomp) --- */

extern "C" {

void disable_TSC(void)
{
	preempt_disable();
	/* CR4 follows the flag of whoever runs: see __switch_to_xtra. */
	if (!test_and_set_thread_flag(TF_NO_TSC))
		cr4_set_bits(X86_CR4_TSD);
	preempt_enable();
}

static void enable_TSC(void)
{
	preempt_disable();
	if (test_and_clear_thread_flag(TF_NO_TSC))
		cr4_clear_bits(X86_CR4_TSD);
	preempt_enable();
}

int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_thread_flag(TF_NO_TSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;

	return put_user(val, (unsigned int __user *)adr);
}

int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

} // extern "C"
