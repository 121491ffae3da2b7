// In-kernel tests of the entry helpers called from assembly: the thunks
// keep every register a C call may clobber, and the entry barrier runs
// where the processor has it.
#include <arch/cpufeature.h>
#include <arch/current.h>
#include <arch/entry.h>
#include <arch/msr.h>
#include <arch/nospec-branch.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>

namespace {

struct saved_regs {
	unsigned long di, si, dx, cx, ax, r8, r9, r10, r11;
};

/* Loads distinct values into the nine registers, calls fn, and stores
 * what the registers hold afterwards. */
void call_with_sentinels(void (*fn)(void), struct saved_regs *out)
{
	/* out is pushed before RBX takes fn: either may sit in RBX. */
	asm volatile("push %%rbx\n\t"
		     "push %[out]\n\t"
		     "mov %[fn], %%rbx\n\t"
		     "mov $0x1111, %%rdi\n\tmov $0x2222, %%rsi\n\tmov $0x3333, %%rdx\n\t"
		     "mov $0x4444, %%rcx\n\tmov $0x5555, %%rax\n\tmov $0x6666, %%r8\n\t"
		     "mov $0x7777, %%r9\n\tmov $0x8888, %%r10\n\tmov $0x9999, %%r11\n\t"
		     "call *%%rbx\n\t"
		     "pop %%rbx\n\t"
		     "mov %%rdi, 0(%%rbx)\n\tmov %%rsi, 8(%%rbx)\n\tmov %%rdx, 16(%%rbx)\n\t"
		     "mov %%rcx, 24(%%rbx)\n\tmov %%rax, 32(%%rbx)\n\tmov %%r8, 40(%%rbx)\n\t"
		     "mov %%r9, 48(%%rbx)\n\tmov %%r10, 56(%%rbx)\n\tmov %%r11, 64(%%rbx)\n\t"
		     "pop %%rbx"
		     :
		     : [fn] "r"(fn), [out] "r"(out)
		     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
}

void expect_kept(struct ktest *t, const struct saved_regs &r)
{
	KTEST_EXPECT_EQ(t, r.di, 0x1111UL);
	KTEST_EXPECT_EQ(t, r.si, 0x2222UL);
	KTEST_EXPECT_EQ(t, r.dx, 0x3333UL);
	KTEST_EXPECT_EQ(t, r.cx, 0x4444UL);
	KTEST_EXPECT_EQ(t, r.ax, 0x5555UL);
	KTEST_EXPECT_EQ(t, r.r8, 0x6666UL);
	KTEST_EXPECT_EQ(t, r.r9, 0x7777UL);
	KTEST_EXPECT_EQ(t, r.r10, 0x8888UL);
	KTEST_EXPECT_EQ(t, r.r11, 0x9999UL);
}

} // namespace

KTEST(entry_thunks, preempt_thunks_keep_caller_registers)
{
	struct saved_regs r = {};

	/* With preemption off the schedule calls return at once. */
	preempt_disable();
	call_with_sentinels(preempt_schedule_thunk, &r);
	expect_kept(t, r);
	r = {};
	call_with_sentinels(preempt_schedule_notrace_thunk, &r);
	expect_kept(t, r);
	preempt_enable();
}

KTEST(entry_thunks, warn_thunk_warns_and_keeps_registers)
{
	struct saved_regs r = {};

	ktest_expect_warnings(t, 1);
	call_with_sentinels(warn_thunk_thunk, &r);
	expect_kept(t, r);
	KTEST_EXPECT(t, ktest_log_has("Unpatched return thunk in use. This should not happen!"));
}

KTEST(entry_thunks, entry_barrier_runs)
{
	u64 depth = this_cpu_read(pcpu_hot.call_depth);

	if (wrmsrl_safe(MSR_IA32_PRED_CMD, x86_pred_cmd))
		KTEST_SKIP(t, "no prediction-command register");
	asm volatile("call entry_ibpb" ::: "rax", "rcx", "rdx", "memory", "cc");
	/* The return-stack fill, and its reset of the call depth, only on a
	 * barrier that keeps return predictions. */
	if (boot_cpu_has_bug(X86_BUG_IBPB_NO_RET))
		KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_hot.call_depth), ~0ULL);
	else
		KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_hot.call_depth), depth);
	this_cpu_write(pcpu_hot.call_depth, depth);
}
