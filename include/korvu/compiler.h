/* Compiler attributes and the small macros every file uses. */
#pragma once

#ifdef __KORVU_HOST__
/* Host builds link against the C library: pull its headers in first so the
 * renames below never touch its own declarations. */
#include <host/libc_names.h>
#endif

#undef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __noreturn __attribute__((__noreturn__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __cold __attribute__((__cold__))
#define __weak __attribute__((__weak__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __scanf(a, b) __attribute__((__format__(scanf, a, b)))
#define __must_check __attribute__((__warn_unused_result__))

/* Word-at-a-time string code may load bytes past a terminator (never past
 * the aligned word holding the last byte it may look at); the host build's
 * address sanitizer must not call that an overrun. */
#ifdef __KORVU_HOST__
#define __no_sanitize_address __attribute__((__no_sanitize__("address")))
#else
#define __no_sanitize_address
#endif

/* Address-space markers: documentation for readers (no checker runs). */
#ifndef __user
#define __user
#endif
#define __iomem
#define __force
#define __rcu

#ifdef __KORVU_HOST__
#define __section(s)
#else
#define __section(s) __attribute__((__section__(s)))
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")

#define __stringify_1(x...) #x
#define __stringify(x...) __stringify_1(x)

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#ifndef __ASSEMBLY__
#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif

/* Recover the record that embeds a link field. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

/* Single-copy accesses the compiler may neither tear, merge nor re-read. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) \
	do { *(volatile __typeof__(x) *)&(x) = (val); } while (0)

#define __same_type(a, b) __builtin_types_compatible_p(__typeof__(a), __typeof__(b))
#endif
