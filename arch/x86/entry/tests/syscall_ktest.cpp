// In-kernel tests of the system-call dispatcher and of the choice between
// the SYSRET and IRET returns.
#include <arch/page.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>

#include "../entry_internal.h"

namespace syscall_ktest {

/* Numbers no call is linked for: holes in the list, the call of a
 * feature this kernel lacks, and everything past the end. */
KTEST(syscall, unlinked_and_unassigned_numbers_return_enosys)
{
	static const unsigned int numbers[] = {134, 156, 174, 236, 335, 336, 423, 463, 0x7fffffff, 0xffffffff};
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	for (unsigned int nr : numbers) {
		if (x64_sys_call(&regs, nr) != -ENOSYS)
			ktest_fail(t, __FILE__, __LINE__, "a number without a call did not return -ENOSYS");
	}
}

/* The table and the dispatcher come from one list: every slot holds a
 * wrapper, holes hold the -ENOSYS one, and a linked call replaces it. */
KTEST(syscall, table_and_dispatcher_agree)
{
	struct pt_regs regs;

	for (int nr = 0; nr < __NR_syscalls; nr++)
		KTEST_ASSERT(t, sys_call_table[nr] != nullptr);
	KTEST_EXPECT(t, sys_call_table[134] == __x64_sys_ni_syscall);
	KTEST_EXPECT(t, sys_call_table[423] == __x64_sys_ni_syscall);
	KTEST_EXPECT(t, sys_call_table[201] == __x64_sys_time);
	KTEST_EXPECT_EQ(t, arch_syscall_addr(201), (unsigned long)__x64_sys_time);
	KTEST_EXPECT_EQ(t, arch_syscall_addr(463), 0UL);
	KTEST_EXPECT_EQ(t, arch_syscall_addr(-1), 0UL);

	/* time(NULL) through the dispatcher reaches the real call. */
	memset(&regs, 0, sizeof(regs));
	KTEST_EXPECT_GT(t, x64_sys_call(&regs, 201), 0L);
}

/* A frame as a plain system call from 64-bit user code leaves it. */
static struct pt_regs sysret_frame(void)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.ip = regs.cx = 0x401000;
	regs.flags = regs.r11 = X86_EFLAGS_IF | 0x2;
	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	return regs;
}

KTEST(syscall, frames_that_sysret_cannot_restore_take_iret)
{
	struct Case {
		const char *name;
		void (*change)(struct pt_regs *);
		bool sysret;
	};
	static const Case cases[] = {
		{"plain call", [](struct pt_regs *) {}, true},
		{"last byte below the top page", [](struct pt_regs *r) { r->ip = r->cx = task_size_max() - 1; }, true},
		{"ip in the top user page", [](struct pt_regs *r) { r->ip = r->cx = task_size_max(); }, false},
		{"non-canonical ip", [](struct pt_regs *r) { r->ip = r->cx = 0x8000000000000000UL; }, false},
		{"kernel ip", [](struct pt_regs *r) { r->ip = r->cx = 0xffffffff81000000UL; }, false},
		{"cx rewritten", [](struct pt_regs *r) { r->cx = 0x401002; }, false},
		{"ip rewritten (sigreturn)", [](struct pt_regs *r) { r->ip = 0x402000; }, false},
		{"r11 differs from flags", [](struct pt_regs *r) { r->r11 = 0x202 | X86_EFLAGS_DF; }, false},
		{"trap flag", [](struct pt_regs *r) { r->flags = r->r11 = r->flags | X86_EFLAGS_TF; }, false},
		{"resume flag", [](struct pt_regs *r) { r->flags = r->r11 = r->flags | X86_EFLAGS_RF; }, false},
		{"32-bit code segment", [](struct pt_regs *r) { r->cs = __USER32_CS; }, false},
		{"other stack segment", [](struct pt_regs *r) { r->ss = __KERNEL_DS; }, false},
	};

	for (const Case &c : cases) {
		struct pt_regs regs = sysret_frame();

		c.change(&regs);
		if (syscall_sysret_allowed(&regs) != c.sysret)
			ktest_fail(t, __FILE__, __LINE__, c.name);
	}
}

} // namespace syscall_ktest
