// In-kernel tests of the audit classes of system-call numbers, for 64-bit
// and 32-bit programs; the same number means different calls in each.
#include <korvu/audit.h>
#include <korvu/ktest.h>

namespace audit_64_ktest {

// Feeds a table of architecture and call-number pairs to the classifier, then checks the
// architecture test alone, which is 1 for i386 and 0 for x86-64. The cast is needed because the
// value does not fit a positive int.
constexpr int AUDIT_ARCH_X86_64 = (int)0xc000003e;

KTEST(audit_classes, numbers_sort_by_the_callers_table)
{
	// Number 5 is an open for i386 but plain native for x86-64, and 2 is the reverse, with compat
	// as the 32-bit fallback. Number 437 gives the same class in both.
	static const struct {
		int arch;
		unsigned int nr;
		int want;
	} cases[] = {
		{AUDIT_ARCH_X86_64, 2, AUDITSC_OPEN},	     {AUDIT_ARCH_X86_64, 257, AUDITSC_OPENAT},
		{AUDIT_ARCH_X86_64, 59, AUDITSC_EXECVE},     {AUDIT_ARCH_X86_64, 322, AUDITSC_EXECVE},
		{AUDIT_ARCH_X86_64, 437, AUDITSC_OPENAT2},   {AUDIT_ARCH_X86_64, 5, AUDITSC_NATIVE},
		{AUDIT_ARCH_X86_64, 102, AUDITSC_NATIVE},    {AUDIT_ARCH_X86_64, 0, AUDITSC_NATIVE},
		{(int)AUDIT_ARCH_I386, 5, AUDITSC_OPEN},     {(int)AUDIT_ARCH_I386, 295, AUDITSC_OPENAT},
		{(int)AUDIT_ARCH_I386, 11, AUDITSC_EXECVE},  {(int)AUDIT_ARCH_I386, 358, AUDITSC_EXECVE},
		{(int)AUDIT_ARCH_I386, 102, AUDITSC_SOCKETCALL}, {(int)AUDIT_ARCH_I386, 437, AUDITSC_OPENAT2},
		{(int)AUDIT_ARCH_I386, 2, AUDITSC_COMPAT},   {(int)AUDIT_ARCH_I386, 257, AUDITSC_COMPAT},
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, audit_classify_syscall(c.arch, c.nr), c.want);
	KTEST_EXPECT_EQ(t, audit_classify_arch((int)AUDIT_ARCH_I386), 1);
	KTEST_EXPECT_EQ(t, audit_classify_arch(AUDIT_ARCH_X86_64), 0);
}

} // namespace audit_64_ktest
