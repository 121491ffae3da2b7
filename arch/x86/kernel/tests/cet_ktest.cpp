// In-kernel tests of the control-protection handler's kernel side: the
// boot self-test's fault at its target without a landing pad passes by
// clearing AX and the wait-for-ENDBRANCH bit, and "ibt=" turns kernel
// tracking off or its faults into warnings. The emulated processors have
// no control-flow enforcement, so the handler is called with a frame made
// here, under the tracking capability set for the call.
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/traps.h>
#include <korvu/bitops.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/string.h>

namespace {

constexpr unsigned long CS_WFE = 1UL << 18;

/* Runs the handler on a kernel frame with kernel tracking on: the bit
 * alone, since the capability tables are final after start-up. */
void kernel_cp(struct pt_regs *regs, unsigned long error_code)
{
	bool had = boot_cpu_has(X86_FEATURE_IBT);
	unsigned long flags;

	local_irq_save(flags);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_IBT);
	exc_control_protection(regs, error_code);
	if (!had)
		clear_bit(X86_FEATURE_IBT, (unsigned long *)boot_cpu_data.x86_capability);
	local_irq_restore(flags);
}

} // namespace

KTEST(cet, self_test_fault_passes_with_ax_zero)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.ip = (unsigned long)&ibt_selftest_noendbr;
	regs.cs = __KERNEL_CS | CS_WFE;
	regs.ss = __KERNEL_DS;
	regs.ax = 0x5a;
	kernel_cp(&regs, 3); /* endbranch */
	KTEST_EXPECT_EQ(t, regs.ax, 0UL);
	KTEST_EXPECT_EQ(t, regs.cs, (unsigned long)__KERNEL_CS);
	KTEST_EXPECT_EQ(t, regs.ip, (unsigned long)&ibt_selftest_noendbr);
}

KTEST(cet, ibt_option_values)
{
	bool fatal = ibt_fatal, had = boot_cpu_has(X86_FEATURE_IBT);

	KTEST_EXPECT(t, fatal);
	KTEST_EXPECT_EQ(t, ibt_setup((char *)"warn"), 1);
	KTEST_EXPECT(t, !ibt_fatal);
	ibt_fatal = fatal;
	/* Anything else is consumed and changes nothing. */
	KTEST_EXPECT_EQ(t, ibt_setup((char *)"on"), 1);
	KTEST_EXPECT_EQ(t, ibt_fatal, fatal);
	KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_IBT), had);
}
