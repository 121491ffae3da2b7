/* The arguments of a system call as its entry finds them: from di, si,
 * dx, r10, r8 for 64-bit callers and from bx, cx, dx, si, di (32 bits
 * wide) for 32-bit ones. */
#pragma once

#include <arch/ptrace.h>

namespace call_args {

using arg_reader = unsigned long (*)(const struct pt_regs *regs, int n);

inline unsigned long arg64(const struct pt_regs *regs, int n)
{
	const unsigned long args[] = {regs->di, regs->si, regs->dx, regs->r10, regs->r8};
	return args[n];
}

inline unsigned long arg32(const struct pt_regs *regs, int n)
{
	const unsigned long args[] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di};
	return (u32)args[n];
}

} // namespace call_args

/* An argument read as a user pointer. */
template <typename T> inline T *user_ptr(unsigned long v) { return (T *)v; }

/* Defines the 64-bit and 32-bit entries of a call around one body that
 * reads its arguments through arg(regs, n). */
#define CALL_ENTRIES(name, ...)                                                                          \
	static long do_sys_##name(call_args::arg_reader arg, const struct pt_regs *regs) __VA_ARGS__     \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return do_sys_##name(call_args::arg64, regs); } \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return do_sys_##name(call_args::arg32, regs); }
