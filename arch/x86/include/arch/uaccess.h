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

/* 0, -ERANGE for a source that is not a kernel address, -EFAULT on a
 * fault. */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
/* The bytes copied with the NUL, count when cut short (the copy then ends
 * in a NUL), 0 for count <= 0, -ERANGE or -EFAULT. */
long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);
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

/* The user-pointer limit as an immediate that start-up patches into the
 * code, so that checking an address costs no memory load. */
static __always_inline unsigned long runtime_user_ptr_max(void)
{
	unsigned long ret;

	asm("movabs $0x0123456789abcdef, %0\n"
	    "1:\n"
	    ".pushsection runtime_ptr_USER_PTR_MAX, \"a\"\n"
	    ".balign 4\n"
	    ".long 1b - 8 - .\n"
	    ".popsection"
	    : "=r"(ret));
	return ret;
}

/* Whether [addr, addr + size) lies below the user-pointer limit. */
static inline bool __access_ok(const void *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr, max = runtime_user_ptr_max();

	return a <= max && size <= max - a;
}

#define TASK_SIZE_MAX task_size_max()

static __always_inline bool valid_user_address(const void __user *p)
{
	return (unsigned long)p <= runtime_user_ptr_max();
}

/* Kernel addresses become the limit, whose page is never mapped, so that
 * the access faults instead of reaching kernel memory; branch-free, so that
 * a mispredicted check cannot read kernel memory either. */
static __always_inline const void __user *mask_user_address(const void __user *p)
{
	unsigned long a = (unsigned long)p, max = runtime_user_ptr_max();

	asm("cmp %1, %0\n\tcmova %1, %0" : "+r"(a) : "r"(max) : "cc");
	return (const void __user *)a;
}

/* A section of accesses to user memory: checked once, opened with STAC. */
static __always_inline bool user_access_begin(const void __user *p, size_t len)
{
	if (!__access_ok(p, len))
		return false;
	__uaccess_begin();
	return true;
}

static __always_inline void user_access_end(void) { __uaccess_end(); }
#define user_read_access_begin user_access_begin
#define user_read_access_end user_access_end

/* One load or store inside a user-access section; a fault jumps to label. */
#define __unsafe_get_user_sized(x, ptr, label, suffix, constraint)              \
	asm goto("1: mov" suffix " %[umem], %[val]\n" _ASM_EXTABLE_UA(1b, %l[label])    \
		 : [val] constraint(x)                                            \
		 : [umem] "m"(*(ptr))                                             \
		 :                                                                \
		 : label)

template <typename T> struct __uaccess_unqual { typedef T type; };
template <typename T> struct __uaccess_unqual<const T> { typedef T type; };
template <typename T> struct __uaccess_unqual<volatile T> { typedef T type; };
template <typename T> struct __uaccess_unqual<const volatile T> { typedef T type; };

#define unsafe_get_user(x, ptr, label)                                           \
	do {                                                                      \
		u64 __ug_raw = 0;                                                 \
		typename __uaccess_unqual<__typeof__(*(ptr))>::type __ug_v;       \
		static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||       \
			      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8);        \
		switch (sizeof(*(ptr))) {                                         \
		case 1: {                                                         \
			u8 __ug_b;                                                \
			__unsafe_get_user_sized(__ug_b, (const volatile u8 *)(ptr), label, "b", "=q"); \
			__ug_raw = __ug_b;                                        \
			break;                                                    \
		}                                                                 \
		case 2: {                                                         \
			u16 __ug_w;                                               \
			__unsafe_get_user_sized(__ug_w, (const volatile u16 *)(ptr), label, "w", "=r"); \
			__ug_raw = __ug_w;                                        \
			break;                                                    \
		}                                                                 \
		case 4: {                                                         \
			u32 __ug_l;                                               \
			__unsafe_get_user_sized(__ug_l, (const volatile u32 *)(ptr), label, "l", "=r"); \
			__ug_raw = __ug_l;                                        \
			break;                                                    \
		}                                                                 \
		default:                                                          \
			__unsafe_get_user_sized(__ug_raw, (const volatile u64 *)(ptr), label, "q", "=r"); \
			break;                                                    \
		}                                                                 \
		__builtin_memcpy(&__ug_v, &__ug_raw, sizeof(__ug_v));             \
		(x) = __ug_v;                                                     \
	} while (0)

#define __unsafe_put_user_sized(v, ptr, label, suffix, constraint)              \
	asm goto("1: mov" suffix " %[val], %[umem]\n" _ASM_EXTABLE_UA(1b, %l[label])    \
		 :                                                                \
		 : [umem] "m"(*(ptr)), [val] constraint(v)                        \
		 : "memory"                                                       \
		 : label)

#define unsafe_put_user(x, ptr, label)                                           \
	do {                                                                      \
		__typeof__(*(ptr)) __up_v = (x);                                  \
		static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||       \
			      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8);        \
		switch (sizeof(*(ptr))) {                                         \
		case 1: {                                                         \
			u8 __up_b;                                                \
			__builtin_memcpy(&__up_b, &__up_v, 1);                    \
			__unsafe_put_user_sized(__up_b, (volatile u8 *)(ptr), label, "b", "iq"); \
			break;                                                    \
		}                                                                 \
		case 2: {                                                         \
			u16 __up_w;                                               \
			__builtin_memcpy(&__up_w, &__up_v, 2);                    \
			__unsafe_put_user_sized(__up_w, (volatile u16 *)(ptr), label, "w", "ir"); \
			break;                                                    \
		}                                                                 \
		case 4: {                                                         \
			u32 __up_l;                                               \
			__builtin_memcpy(&__up_l, &__up_v, 4);                    \
			__unsafe_put_user_sized(__up_l, (volatile u32 *)(ptr), label, "l", "ir"); \
			break;                                                    \
		}                                                                 \
		default: {                                                        \
			u64 __up_q;                                               \
			__builtin_memcpy(&__up_q, &__up_v, 8);                    \
			__unsafe_put_user_sized(__up_q, (volatile u64 *)(ptr), label, "q", "er"); \
			break;                                                    \
		}                                                                 \
		}                                                                 \
	} while (0)

/*
 * The single-value accessors, by size. The checking forms clamp the
 * address to the user range themselves; the nocheck ones expect the caller
 * to have tested it.
 */
#define __get_user_x(name, size, ret, val, ptr)                                     \
	asm volatile("call " name "_" #size                                         \
		     : "=a"(ret), "=d"(val)                                         \
		     : "0"(ptr)                                                     \
		     : "memory")

#define __get_user_common(x, ptr, name)                                             \
	({                                                                          \
		unsigned long __ret_gu, __val_gu;                                   \
		switch (sizeof(*(ptr))) {                                           \
		case 1: __get_user_x(name, 1, __ret_gu, __val_gu, ptr); break;      \
		case 2: __get_user_x(name, 2, __ret_gu, __val_gu, ptr); break;      \
		case 4: __get_user_x(name, 4, __ret_gu, __val_gu, ptr); break;      \
		default: __get_user_x(name, 8, __ret_gu, __val_gu, ptr); break;     \
		}                                                                   \
		static_assert(sizeof(*(ptr)) <= 8);                                 \
		(x) = (__typeof__(*(ptr)))__val_gu;                                 \
		(int)__ret_gu;                                                      \
	})

#define __put_user_x(name, size, x, ptr)                                            \
	({                                                                          \
		unsigned long __p = (unsigned long)(ptr);                           \
		asm volatile("call " name "_" #size                                 \
			     : "+c"(__p)                                            \
			     : "a"((unsigned long)(x))                              \
			     : "rbx", "memory");                                    \
		(int)__p;                                                           \
	})

#define __put_user_common(x, ptr, name)                                             \
	({                                                                          \
		int __ret_pu;                                                       \
		__typeof__(*(ptr)) __x_pu = (x);                                    \
		unsigned long __v_pu = 0;                                           \
		static_assert(sizeof(*(ptr)) <= 8);                                 \
		__builtin_memcpy(&__v_pu, &__x_pu, sizeof(__x_pu));                 \
		switch (sizeof(*(ptr))) {                                           \
		case 1: __ret_pu = __put_user_x(name, 1, __v_pu, ptr); break;       \
		case 2: __ret_pu = __put_user_x(name, 2, __v_pu, ptr); break;       \
		case 4: __ret_pu = __put_user_x(name, 4, __v_pu, ptr); break;       \
		default: __ret_pu = __put_user_x(name, 8, __v_pu, ptr); break;      \
		}                                                                   \
		__ret_pu;                                                           \
	})

#define get_user(x, ptr) __get_user_common(x, ptr, "__get_user")
#define __get_user(x, ptr) __get_user_common(x, ptr, "__get_user_nocheck")
#define put_user(x, ptr) __put_user_common(x, ptr, "__put_user")
#define __put_user(x, ptr) __put_user_common(x, ptr, "__put_user_nocheck")

extern "C" {
/* RCX bytes from RSI to RDI; RCX returns the bytes not copied. */
void rep_movs_alternative(void);
}

/* The bulk copy in either direction; the bytes not copied. */
static __always_inline unsigned long copy_user_generic(void *to, const void *from,
							unsigned long len)
{
	__uaccess_begin();
	asm volatile("call rep_movs_alternative"
		     : "+c"(len), "+D"(to), "+S"(from)
		     :
		     : "memory", "rax");
	__uaccess_end();
	return len;
}

static __always_inline unsigned long raw_copy_from_user(void *dst, const void *src,
							 unsigned long size)
{
	return copy_user_generic(dst, src, size);
}

static __always_inline unsigned long raw_copy_to_user(void *dst, const void *src,
						       unsigned long size)
{
	return copy_user_generic(dst, src, size);
}

/* Zeroes user memory inside a user-access section; the bytes not zeroed.
 * A fault leaves RCX at the bytes still to store. */
static __always_inline unsigned long __clear_user(void __user *addr, unsigned long size)
{
	asm volatile("1: rep stosb\n"
		     "2:\n" _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(size), "+D"(addr)
		     : "a"(0)
		     : "memory");
	return size;
}

extern "C" {
unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n);
long copy_to_nontemporal(void *dst, const void *src, unsigned long size);
long copy_user_flushcache(void *dst, const void *src, unsigned long size);
void __memcpy_flushcache(void *dst, const void *src, size_t cnt);
void clean_cache_range(void *addr, size_t size);
void arch_wb_cache_pmem(void *addr, size_t size);
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len);
unsigned long copy_mc_to_user(void *dst, const void *src, unsigned int len);
unsigned long copy_mc_fragile(void *dst, const void *src, unsigned int len);
unsigned long copy_mc_enhanced_fast_string(void *dst, const void *src, unsigned int len);
void enable_copy_mc_fragile(void);
}

/* A load or a store that reports a fault (false) instead of taking it; the
 * value read is 0 after a fault. */
template <typename T> static __always_inline bool load_nofault(T *v, const void *src)
{
	int err;
	T val;

	asm volatile("1: mov %[src], %[val]\n"
		     "   xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_EFAULT_REG | EX_DATA_REG(EX_REG_DX)
							      | EX_FLAG_CLEAR_AX)
		     : [err] "=d"(err), [val] "=a"(val)
		     : [src] "m"(*(const T *)src));
	*v = val;
	return !err;
}

template <typename T> static __always_inline bool store_nofault(void *dst, T val)
{
	int err;

	asm volatile("1: mov %[val], %[dst]\n"
		     "   xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_EFAULT_REG | EX_DATA_REG(EX_REG_DX))
		     : [err] "=d"(err), [dst] "=m"(*(T *)dst)
		     : [val] "a"(val));
	return !err;
}

/* One byte of kernel memory that may not be mapped: 0 or -EFAULT. */
static __always_inline int __get_kernel_nofault_u8(u8 *dst, const u8 *src)
{
	return load_nofault(dst, src) ? 0 : -EFAULT;
}

static __always_inline int __put_kernel_nofault_u8(u8 *dst, u8 v)
{
	return store_nofault(dst, v) ? 0 : -EFAULT;
}

/* The highest user address plus one, patched into its users at start-up. */
extern "C" {
extern unsigned long USER_PTR_MAX;
}
