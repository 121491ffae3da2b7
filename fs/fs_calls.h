/* Entries of the file-system calls: each call has a 64-bit and a 32-bit
 * entry with the same body, reading its arguments from di, si, dx, r10,
 * r8 for 64-bit callers and from bx, cx, dx, si, di (32 bits wide) for
 * 32-bit ones. */
#pragma once

#include <korvu/syscalls.h>

#include "call_args.h"

namespace fs_calls {

using call_args::arg32;
using call_args::arg64;
using call_args::arg_reader;

/* A 32-bit caller's signed argument, widened with its sign. */
inline long sarg(arg_reader arg, const struct pt_regs *regs, int n)
{
	unsigned long v = arg(regs, n);
	return arg == arg32 ? (long)(s32)v : (long)v;
}

template <typename T> inline T *uptr(unsigned long v) { return (T *)v; }

} // namespace fs_calls

/* Defines __x64_sys_<name> and __ia32_sys_<name> around one body that
 * reads its arguments with arg(regs, n). The 64-bit table declares the
 * first (<korvu/syscalls.h>); until 32-bit system calls, nothing but the
 * macro declares the 32-bit entries. */
#define FS_CALL(name, ...)                                                                                   \
	static long fs_call_##name(fs_calls::arg_reader arg, const struct pt_regs *regs) __VA_ARGS__         \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return fs_call_##name(fs_calls::arg64, regs); } \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                      \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return fs_call_##name(fs_calls::arg32, regs); }

/* A 32-bit-only entry (a call the 64-bit table does not have). */
#define FS_CALL32(name, ...)                                                                                 \
	static long fs_call_##name(fs_calls::arg_reader arg, const struct pt_regs *regs) __VA_ARGS__         \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs);                                      \
	extern "C" long __ia32_sys_##name(const struct pt_regs *regs) { return fs_call_##name(fs_calls::arg32, regs); }

/* A 64-bit-only entry (a call the 32-bit table has in another form). */
#define FS_CALL64(name, ...)                                                                                 \
	static long fs_call_##name(fs_calls::arg_reader arg, const struct pt_regs *regs) __VA_ARGS__         \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs) { return fs_call_##name(fs_calls::arg64, regs); }

/* The 32-bit compatibility entry of a call whose records differ. */
#define FS_COMPAT_CALL(name, ...)                                                                            \
	static long fs_compat_call_##name(fs_calls::arg_reader arg, const struct pt_regs *regs) __VA_ARGS__  \
	extern "C" long __ia32_compat_sys_##name(const struct pt_regs *regs);                                \
	extern "C" long __ia32_compat_sys_##name(const struct pt_regs *regs)                                 \
	{                                                                                                    \
		return fs_compat_call_##name(fs_calls::arg32, regs);                                         \
	}
