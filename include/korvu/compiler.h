/* Compiler attributes and the small macros every file uses. */
#pragma once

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

/* Placement in a section of the image (boot-only code and data, per-CPU
 * data); the host keeps such objects where the compiler puts them. */
#ifdef __KORVU_HOST__
#define __section(s)
#else
#define __section(s) __attribute__((__section__(s)))
#endif

/*
 * Tables the linker gathers from every object: boot options, parameters,
 * initcalls, bug sites. In the image the linker script collects each input
 * section and names the table's bounds. The host test programs are linked
 * by the system's linker, which does the same for any section whose name is
 * a C identifier, naming the bounds __start_NAME and __stop_NAME: there a
 * table lives in the section given by its host name, and the declarations
 * of its bounds take those symbols (weak: a program that links no entry of
 * a table sees it empty). Only the objects a test program links bring their
 * entries. Entries are "used", and the compiler adds no sanitizer padding
 * between objects placed in a section of their own.
 */
#ifdef __KORVU_HOST__
#define __table_section(image, host) __attribute__((__section__(host)))
#define __table_section_name(image, host) host
#define __table_start(host) __asm__("__start_" host) __attribute__((__weak__))
#define __table_end(host) __asm__("__stop_" host) __attribute__((__weak__))
#else
#define __table_section(image, host) __attribute__((__section__(image)))
#define __table_section_name(image, host) image
#define __table_start(host)
#define __table_end(host)
#endif

/*
 * Kernel functions whose names the C library uses too (snprintf, strcmp,
 * the character classes, ...). The host test programs link both, so there
 * the kernel's take another symbol, korvu_NAME, through the declarations in
 * the kernel's headers: source code keeps the names, callers that include
 * the kernel's header get the kernel's function, and the C and C++
 * libraries and GoogleTest, compiled apart, keep the C library's. Within
 * one unit a name means one function: in a unit that includes the kernel's
 * declaration, inline code of the C++ library that calls the name gets the
 * kernel's as well (std::to_string of a floating value, say, which the
 * kernel's formatting cannot serve; use a stream there). The declarations
 * are noexcept where the C library's are, as C++ requires of two
 * declarations of one function. The C library names its sscanf and vsscanf
 * itself in a unit that includes <stdio.h>; <host/kernel_scanf.h> comes
 * first there. The host build also keeps the compiler from folding calls
 * to these names with the C library's meaning (arch/host/CMakeLists.txt).
 */
#ifdef __KORVU_HOST__
#define __host_symbol(name) __asm__("korvu_" #name)
#else
#define __host_symbol(name)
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

/* The caller's address, and the address of the place itself (in an
 * inline function: where it was expanded). */
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#define _THIS_IP_                                 \
	({                                        \
		__label__ __here;                 \
	__here:                                   \
		(unsigned long)&&__here;          \
	})
#endif
