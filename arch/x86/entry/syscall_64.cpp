// The 64-bit system-call table and the dispatcher, both built from the one
// list in syscalls/syscall_64.tbl so that they always agree.
//
// Every call's wrapper is declared here as a weak alias of
// __x64_sys_ni_syscall: a subsystem that defines __x64_sys_NAME replaces
// the alias at link time, and a call that nothing defines answers -ENOSYS.
#include <arch/ptrace.h>
#include <korvu/errno.h>
#include <korvu/syscalls.h>

extern "C" {

long __do_sys_ni_syscall(void) { return -ENOSYS; }

long __x64_sys_ni_syscall(const struct pt_regs *regs) { return __do_sys_ni_syscall(); }

#define __SYSCALL_NI(nr)
#define __SYSCALL(nr, name)                                                                              \
	long __x64_sys_##name(const struct pt_regs *regs) __attribute__((weak, alias("__x64_sys_ni_syscall")));
#include <generated/syscalls_64.h>
#undef __SYSCALL
#undef __SYSCALL_NI

#define __SYSCALL(nr, name) __x64_sys_##name,
#define __SYSCALL_NI(nr) __x64_sys_ni_syscall,
const sys_call_ptr_t sys_call_table[__NR_syscalls] = {
#include <generated/syscalls_64.h>
};
#undef __SYSCALL
#undef __SYSCALL_NI

/* This file is compiled without jump tables: the switch becomes a tree of
 * compares and direct calls, so no indirect branch is taken on the way to
 * a call. */
#define __SYSCALL(nr, name)                                                                              \
	case nr:                                                                                         \
		return __x64_sys_##name(regs);
#define __SYSCALL_NI(nr)
long x64_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	switch (nr) {
#include <generated/syscalls_64.h>
	default:
		return __x64_sys_ni_syscall(regs);
	}
}
#undef __SYSCALL
#undef __SYSCALL_NI

unsigned long arch_syscall_addr(int nr)
{
	if ((unsigned int)nr >= __NR_syscalls)
		return 0;
	return (unsigned long)sys_call_table[nr];
}

} // extern "C"
