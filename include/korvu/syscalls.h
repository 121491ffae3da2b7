/* The system-call table and the wrappers that connect each call to it.
 *
 * Every 64-bit call NAME is reached through `__x64_sys_NAME(regs)`, which
 * takes its arguments from di, si, dx, r10, r8 and r9, cut to the width of
 * each parameter. SYSCALL_DEFINEn(name, type, arg, ...) defines that
 * wrapper and opens the body, `__do_sys_NAME`:
 *
 *	SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
 *	{
 *		return ...;
 *	}
 *
 * A call whose wrapper is not linked into the image is dispatched to
 * `__x64_sys_ni_syscall` (see arch/x86/entry/syscalls/syscall_64.tbl). */
#pragma once

#include <arch/ptrace.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

/* Calls 0 to 462 exist; every number above goes to __x64_sys_ni_syscall. */
#define __NR_syscalls 463
#define NR_syscalls __NR_syscalls

typedef long (*sys_call_ptr_t)(const struct pt_regs *);

extern "C" {
extern const sys_call_ptr_t sys_call_table[__NR_syscalls];

long x64_sys_call(const struct pt_regs *regs, unsigned int nr);
/* A 32-bit call by its 32-bit number. */
long ia32_sys_call(const struct pt_regs *regs, unsigned int nr);
bool do_syscall_64(struct pt_regs *regs, int nr);
long __x64_sys_ni_syscall(const struct pt_regs *regs);
long __ia32_sys_ni_syscall(const struct pt_regs *regs);
long __do_sys_ni_syscall(void);

/* The address of call nr's wrapper, for tracers; 0 past the table. */
unsigned long arch_syscall_addr(int nr);

/* The wrapper of every 64-bit call the table names. */
#define __SYSCALL(nr, name) long __x64_sys_##name(const struct pt_regs *regs);
#define __SYSCALL_NI(nr)
#include <generated/syscalls_64.h>
#undef __SYSCALL
#undef __SYSCALL_NI
}

/* Argument k of a 64-bit call, cut to its declared type. */
#define __SC_X64_ARG0(regs) (regs)->di
#define __SC_X64_ARG1(regs) (regs)->si
#define __SC_X64_ARG2(regs) (regs)->dx
#define __SC_X64_ARG3(regs) (regs)->r10
#define __SC_X64_ARG4(regs) (regs)->r8
#define __SC_X64_ARG5(regs) (regs)->r9
#define __SC_CAST(t, k, regs) ((t)__SC_X64_ARG##k(regs))

#define __SYSCALL_WRAP(name, params, args)                                                               \
	static long __do_sys_##name params;                                                              \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return __do_sys_##name args; }    \
	static long __do_sys_##name params

#define SYSCALL_DEFINE0(name)                                                                            \
	static long __do_sys_##name(void);                                                               \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return __do_sys_##name(); }      \
	static long __do_sys_##name(void)
#define SYSCALL_DEFINE1(name, t0, a0) __SYSCALL_WRAP(name, (t0 a0), (__SC_CAST(t0, 0, regs)))
#define SYSCALL_DEFINE2(name, t0, a0, t1, a1)                                                            \
	__SYSCALL_WRAP(name, (t0 a0, t1 a1), (__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs)))
#define SYSCALL_DEFINE3(name, t0, a0, t1, a1, t2, a2)                                                    \
	__SYSCALL_WRAP(name, (t0 a0, t1 a1, t2 a2),                                                      \
		       (__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs)))
#define SYSCALL_DEFINE4(name, t0, a0, t1, a1, t2, a2, t3, a3)                                            \
	__SYSCALL_WRAP(name, (t0 a0, t1 a1, t2 a2, t3 a3),                                               \
		       (__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs),          \
			__SC_CAST(t3, 3, regs)))
#define SYSCALL_DEFINE5(name, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4)                                    \
	__SYSCALL_WRAP(name, (t0 a0, t1 a1, t2 a2, t3 a3, t4 a4),                                        \
		       (__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs),          \
			__SC_CAST(t3, 3, regs), __SC_CAST(t4, 4, regs)))
#define SYSCALL_DEFINE6(name, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5)                            \
	__SYSCALL_WRAP(name, (t0 a0, t1 a1, t2 a2, t3 a3, t4 a4, t5 a5),                                 \
		       (__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs),          \
			__SC_CAST(t3, 3, regs), __SC_CAST(t4, 4, regs), __SC_CAST(t5, 5, regs)))

/* Connects call NAME to a body FN that already exists under another name,
 * passing the first n arguments cut to the types given. */
#define __SYSCALL_ENTRY(name, args)                                                                    \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return (long)args; }
#define SYSCALL_WRAP0(name, fn) __SYSCALL_ENTRY(name, fn())
#define SYSCALL_WRAP1(name, fn, t0) __SYSCALL_ENTRY(name, fn(__SC_CAST(t0, 0, regs)))
#define SYSCALL_WRAP2(name, fn, t0, t1) __SYSCALL_ENTRY(name, fn(__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs)))
#define SYSCALL_WRAP3(name, fn, t0, t1, t2)                                                              \
	__SYSCALL_ENTRY(name, fn(__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs)))
#define SYSCALL_WRAP4(name, fn, t0, t1, t2, t3)                                                          \
	__SYSCALL_ENTRY(name, fn(__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs),  \
				 __SC_CAST(t3, 3, regs)))
#define SYSCALL_WRAP5(name, fn, t0, t1, t2, t3, t4)                                                      \
	__SYSCALL_ENTRY(name, fn(__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs),  \
				 __SC_CAST(t3, 3, regs), __SC_CAST(t4, 4, regs)))
#define SYSCALL_WRAP6(name, fn, t0, t1, t2, t3, t4, t5)                                                  \
	__SYSCALL_ENTRY(name, fn(__SC_CAST(t0, 0, regs), __SC_CAST(t1, 1, regs), __SC_CAST(t2, 2, regs),  \
				 __SC_CAST(t3, 3, regs), __SC_CAST(t4, 4, regs), __SC_CAST(t5, 5, regs)))

/* The 32-bit entry of a call whose arguments are all 32 bits wide or
 * pointers: the low halves of bx, cx, dx, si, di and bp, zero-extended,
 * become the 64-bit entry's arguments. */
#define IA32_SYSCALL_AS_X64(name)                                                                        \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs)                                    \
	{                                                                                                \
		struct pt_regs r = *regs;                                                                \
		r.di = (u32)regs->bx;                                                                    \
		r.si = (u32)regs->cx;                                                                    \
		r.dx = (u32)regs->dx;                                                                    \
		r.r10 = (u32)regs->si;                                                                   \
		r.r8 = (u32)regs->di;                                                                    \
		r.r9 = (u32)regs->bp;                                                                    \
		return __x64_sys_##name(&r);                                                             \
	}
