/* User-memory access: the user-access window, the single-value accessors
 * and the raw copies, each fault repaired through the exception table. */
#pragma once

#include <arch/asm.h>
#include <arch/cpufeatures.h>
#include <arch/page.h>
#include <korvu/errno.h>
#include <korvu/types.h>

extern "C" {
/* The start of the highest user page, which is never mapped. */
extern unsigned long USER_PTR_MAX;

long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
}

/* Supervisor-mode access prevention: user memory is reachable only between
 * STAC and CLAC, on processors that have it. */
static __always_inline void __uaccess_begin(void)
{
	asm volatile(ALTERNATIVE("", "stac", X86_FEATURE_SMAP) ::: "memory");
}

static __always_inline void __uaccess_end(void)
{
	asm volatile(ALTERNATIVE("", "clac", X86_FEATURE_SMAP) ::: "memory");
}

/* One byte of kernel memory that may not be mapped: 0 or -EFAULT. */
static __always_inline int __get_kernel_nofault_u8(u8 *dst, const u8 *src)
{
	int err;
	u8 v;

	asm volatile("1: movb %[src], %[v]\n"
		     "   xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_EFAULT_REG | EX_DATA_REG(EX_REG_DX)
							      | EX_FLAG_CLEAR_AX)
		     : [err] "=d"(err), [v] "=a"(v)
		     : [src] "m"(*src));
	*dst = v;
	return err;
}

static __always_inline int __put_kernel_nofault_u8(u8 *dst, u8 v)
{
	int err;

	asm volatile("1: movb %[v], %[dst]\n"
		     "   xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_EFAULT_REG | EX_DATA_REG(EX_REG_DX))
		     : [err] "=d"(err), [dst] "=m"(*dst)
		     : [v] "q"(v));
	return err;
}
