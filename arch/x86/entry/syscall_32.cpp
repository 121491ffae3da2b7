// The 32-bit system-call dispatcher, built from syscalls/syscall_32.tbl.
//
// Every entry the list names is declared here as a weak alias of
// __ia32_sys_ni_syscall: the subsystem that defines the entry replaces the
// alias at link time, and an entry nothing defines answers -ENOSYS. The
// caller has marked the task as in a 32-bit call.
#include <arch/ptrace.h>
#include <korvu/errno.h>
#include <korvu/syscalls.h>

extern "C" {

long __ia32_sys_ni_syscall(const struct pt_regs *regs) { return -ENOSYS; }

#define __SYSCALL_NI(nr)
#define __SYSCALL_AGAIN(nr, entry)
#define __SYSCALL(nr, entry)                                                                             \
	long entry(const struct pt_regs *regs) __attribute__((weak, alias("__ia32_sys_ni_syscall")));
#include <generated/syscalls_32.h>
#undef __SYSCALL

/* Compiled without jump tables, as the 64-bit dispatcher: a tree of
 * compares and direct calls, no indirect branch on the way to a call. */
#define __SYSCALL(nr, entry)                                                                             \
	case nr:                                                                                         \
		return entry(regs);
#undef __SYSCALL_AGAIN
#define __SYSCALL_AGAIN(nr, entry) __SYSCALL(nr, entry)
long ia32_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	switch (nr) {
#include <generated/syscalls_32.h>
	default:
		return __ia32_sys_ni_syscall(regs);
	}
}
#undef __SYSCALL
#undef __SYSCALL_AGAIN
#undef __SYSCALL_NI

} // extern "C"
