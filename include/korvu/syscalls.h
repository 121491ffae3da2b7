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

/* The entry of every 32-bit call the 32-bit table names (its owner defines
 * it beside the call's body). */
#define __SYSCALL(nr, entry) long entry(const struct pt_regs *regs);
#define __SYSCALL_NI(nr)
#define __SYSCALL_AGAIN(nr, entry)
#include <generated/syscalls_32.h>
#undef __SYSCALL
#undef __SYSCALL_NI
#undef __SYSCALL_AGAIN
}

/* Argument k of a 64-bit call, cut to its declared type. */
#define __SC_X64_ARG0(regs) (regs)->di
#define __SC_X64_ARG1(regs) (regs)->si
#define __SC_X64_ARG2(regs) (regs)->dx
#define __SC_X64_ARG3(regs) (regs)->r10
#define __SC_X64_ARG4(regs) (regs)->r8
#define __SC_X64_ARG5(regs) (regs)->r9
#define __SC_CAST(t, k, regs) ((t)__SC_X64_ARG##k(regs))

/* Argument k of a 32-bit call: the low half of bx, cx, dx, si, di or bp,
 * sign-extended for a signed parameter and zero-extended for any other, so
 * that whatever the upper halves hold never reaches the body. */
#define __SC_IA32_ARG0(regs) (regs)->bx
#define __SC_IA32_ARG1(regs) (regs)->cx
#define __SC_IA32_ARG2(regs) (regs)->dx
#define __SC_IA32_ARG3(regs) (regs)->si
#define __SC_IA32_ARG4(regs) (regs)->di
#define __SC_IA32_ARG5(regs) (regs)->bp
template <typename T> struct __sc_is_pointer {
	static constexpr bool value = false;
};
template <typename T> struct __sc_is_pointer<T *> {
	static constexpr bool value = true;
};
template <typename T> static __always_inline T __sc_ia32_arg(unsigned long reg)
{
	if constexpr (__sc_is_pointer<T>::value)
		return (T)(unsigned long)(u32)reg;
	else if constexpr ((T)-1 < (T)0)
		return (T)(s32)(u32)reg;
	else
		return (T)(u32)reg;
}
#define __SC_IA32_CAST(t, k, regs) __sc_ia32_arg<t>(__SC_IA32_ARG##k(regs))

/* Both entries of a call: the 64-bit one and the 32-bit one, each handing
 * the body its arguments cast by its own rule. */
#define __SYSCALL_WRAP(name, params, args, args32)                                                       \
	static long __do_sys_##name params;                                                              \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return __do_sys_##name args; }    \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                    \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return __do_sys_##name args32; } \
	static long __do_sys_##name params

#define __SC_ARGS1(c, t0) (c(t0, 0, regs))
#define __SC_ARGS2(c, t0, t1) (c(t0, 0, regs), c(t1, 1, regs))
#define __SC_ARGS3(c, t0, t1, t2) (c(t0, 0, regs), c(t1, 1, regs), c(t2, 2, regs))
#define __SC_ARGS4(c, t0, t1, t2, t3) (c(t0, 0, regs), c(t1, 1, regs), c(t2, 2, regs), c(t3, 3, regs))
#define __SC_ARGS5(c, t0, t1, t2, t3, t4)                                                                \
	(c(t0, 0, regs), c(t1, 1, regs), c(t2, 2, regs), c(t3, 3, regs), c(t4, 4, regs))
#define __SC_ARGS6(c, t0, t1, t2, t3, t4, t5)                                                            \
	(c(t0, 0, regs), c(t1, 1, regs), c(t2, 2, regs), c(t3, 3, regs), c(t4, 4, regs), c(t5, 5, regs))
#define __SC_BOTH(n, ...) __SC_ARGS##n(__SC_CAST, __VA_ARGS__), __SC_ARGS##n(__SC_IA32_CAST, __VA_ARGS__)
/* One more level, so that __SC_BOTH's two lists become two arguments. */
#define __SYSCALL_WRAP_(...) __SYSCALL_WRAP(__VA_ARGS__)
#define __SYSCALL_ENTRY_(...) __SYSCALL_ENTRY(__VA_ARGS__)

/* The image records each call's name and arguments for its trace
 * events; the host has no events. */
#ifdef __KORVU__
#include <korvu/syscall_metadata.h>
#else
#define __SYSCALL_METADATA(sname, nb, ...)
#define __SYSCALL_METADATA0(sname)
#endif

#define SYSCALL_DEFINE0(name)                                                                            \
	__SYSCALL_METADATA0(name)                                                                        \
	static long __do_sys_##name(void);                                                               \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return __do_sys_##name(); }      \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                    \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return __do_sys_##name(); }     \
	static long __do_sys_##name(void)
#define SYSCALL_DEFINE1(name, t0, a0) \
	__SYSCALL_METADATA(name, 1, t0, a0) \
	__SYSCALL_WRAP_(name, (t0 a0), __SC_BOTH(1, t0))
#define SYSCALL_DEFINE2(name, t0, a0, t1, a1) \
	__SYSCALL_METADATA(name, 2, t0, a0, t1, a1) \
	__SYSCALL_WRAP_(name, (t0 a0, t1 a1), __SC_BOTH(2, t0, t1))
#define SYSCALL_DEFINE3(name, t0, a0, t1, a1, t2, a2) \
	__SYSCALL_METADATA(name, 3, t0, a0, t1, a1, t2, a2) \
	__SYSCALL_WRAP_(name, (t0 a0, t1 a1, t2 a2), __SC_BOTH(3, t0, t1, t2))
#define SYSCALL_DEFINE4(name, t0, a0, t1, a1, t2, a2, t3, a3) \
	__SYSCALL_METADATA(name, 4, t0, a0, t1, a1, t2, a2, t3, a3) \
	__SYSCALL_WRAP_(name, (t0 a0, t1 a1, t2 a2, t3 a3), __SC_BOTH(4, t0, t1, t2, t3))
#define SYSCALL_DEFINE5(name, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4) \
	__SYSCALL_METADATA(name, 5, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4) \
	__SYSCALL_WRAP_(name, (t0 a0, t1 a1, t2 a2, t3 a3, t4 a4), __SC_BOTH(5, t0, t1, t2, t3, t4))
#define SYSCALL_DEFINE6(name, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
	__SYSCALL_METADATA(name, 6, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
	__SYSCALL_WRAP_(name, (t0 a0, t1 a1, t2 a2, t3 a3, t4 a4, t5 a5), __SC_BOTH(6, t0, t1, t2, t3, t4, t5))

/* Connects call NAME to a body FN that already exists under another name,
 * passing the first n arguments cut to the types given, from either entry;
 * each type is followed by the argument's name, for the call's events. */
#define __SYSCALL_ENTRY(name, fn, args, args32)                                                          \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return (long)fn args; }           \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                    \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return (long)fn args32; }
#define SYSCALL_WRAP0(name, fn) __SYSCALL_METADATA0(name) __SYSCALL_ENTRY(name, fn, (), ())
#define SYSCALL_WRAP1(name, fn, t0, a0) \
	__SYSCALL_METADATA(name, 1, t0, a0) __SYSCALL_ENTRY_(name, fn, __SC_BOTH(1, t0))
#define SYSCALL_WRAP2(name, fn, t0, a0, t1, a1) \
	__SYSCALL_METADATA(name, 2, t0, a0, t1, a1) __SYSCALL_ENTRY_(name, fn, __SC_BOTH(2, t0, t1))
#define SYSCALL_WRAP3(name, fn, t0, a0, t1, a1, t2, a2) \
	__SYSCALL_METADATA(name, 3, t0, a0, t1, a1, t2, a2) __SYSCALL_ENTRY_(name, fn, __SC_BOTH(3, t0, t1, t2))
#define SYSCALL_WRAP4(name, fn, t0, a0, t1, a1, t2, a2, t3, a3) \
	__SYSCALL_METADATA(name, 4, t0, a0, t1, a1, t2, a2, t3, a3) \
	__SYSCALL_ENTRY_(name, fn, __SC_BOTH(4, t0, t1, t2, t3))
#define SYSCALL_WRAP5(name, fn, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4) \
	__SYSCALL_METADATA(name, 5, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4) \
	__SYSCALL_ENTRY_(name, fn, __SC_BOTH(5, t0, t1, t2, t3, t4))
#define SYSCALL_WRAP6(name, fn, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
	__SYSCALL_METADATA(name, 6, t0, a0, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
	__SYSCALL_ENTRY_(name, fn, __SC_BOTH(6, t0, t1, t2, t3, t4, t5))

/* The 64-bit entry alone, for a call whose 32-bit entry reads records of
 * another layout and is written beside it: SYSCALL_WRAP_X64(n, name, fn,
 * t0, ...) with n argument types. */
#define __SYSCALL_ENTRY_X64(name, fn, args, args32)                                                      \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return (long)fn args; }
#define __SYSCALL_ENTRY_X64_(...) __SYSCALL_ENTRY_X64(__VA_ARGS__)
#define SYSCALL_WRAP_X64(n, name, fn, ...) __SYSCALL_ENTRY_X64_(name, fn, __SC_BOTH(n, __VA_ARGS__))

/* The 32-bit entry alone, for a call only the 32-bit table has:
 * SYSCALL_WRAP_IA32(n, name, fn, t0, ...) with n argument types. */
#define __SYSCALL_ENTRY_IA32(name, fn, args, args32)                                                     \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                    \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return (long)fn args32; }
#define __SYSCALL_ENTRY_IA32_(...) __SYSCALL_ENTRY_IA32(__VA_ARGS__)
#define SYSCALL_WRAP_IA32(n, name, fn, ...) __SYSCALL_ENTRY_IA32_(name, fn, __SC_BOTH(n, __VA_ARGS__))

/* The 32-bit entry of a call whose 64-bit entry is written by hand and
 * reads only integers it cuts to their width and pointers: the 32-bit
 * arguments, zero-extended, go where the 64-bit entry reads them. A call
 * with a signed parameter the 64-bit entry reads whole, or with a record
 * of another layout, needs its own 32-bit entry. */
static inline long __ia32_call_x64(const struct pt_regs *regs, long (*fn)(const struct pt_regs *))
{
	struct pt_regs r = *regs;

	r.di = (u32)regs->bx;
	r.si = (u32)regs->cx;
	r.dx = (u32)regs->dx;
	r.r10 = (u32)regs->si;
	r.r8 = (u32)regs->di;
	r.r9 = (u32)regs->bp;
	return fn(&r);
}
#define SYSCALL_IA32_AS_X64(name)                                                                        \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                    \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return __ia32_call_x64(regs, __x64_sys_##name); }
