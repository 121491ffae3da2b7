/* Small helpers used everywhere. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>
#include <korvu/printk.h>
#include <korvu/bug.h>
#include <korvu/sprintf.h>

#define __ALIGN_MASK(x, mask) (((x) + (mask)) & ~(mask))
#define ALIGN(x, a) __ALIGN_MASK(x, (__typeof__(x))(a) - 1)
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))

#define min(x, y)                         \
	({                                \
		__typeof__(x) _min1 = (x); \
		__typeof__(y) _min2 = (y); \
		_min1 < _min2 ? _min1 : _min2; \
	})
#define max(x, y)                         \
	({                                \
		__typeof__(x) _max1 = (x); \
		__typeof__(y) _max2 = (y); \
		_max1 > _max2 ? _max1 : _max2; \
	})
#define min_t(type, x, y) ((type)(x) < (type)(y) ? (type)(x) : (type)(y))
#define max_t(type, x, y) ((type)(x) > (type)(y) ? (type)(x) : (type)(y))
#define clamp(val, lo, hi) min(max(val, lo), hi)
#define clamp_t(type, val, lo, hi) min_t(type, max_t(type, val, lo), hi)

/* x * numer / denom without overflowing the product: quotient and
 * remainder are scaled separately. */
#define mult_frac(x, numer, denom)                                 \
	({                                                         \
		__typeof__(x) __q = (x) / (denom);                 \
		__typeof__(x) __r = (x) % (denom);                 \
		(__q * (numer)) + ((__r * (numer)) / (denom));     \
	})

#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)((n) & 0xffffffff))

#define SZ_1K 0x400UL
#define SZ_4K 0x1000UL
#define SZ_64K 0x10000UL
#define SZ_1M 0x100000UL
#define SZ_2M 0x200000UL
#define SZ_16M 0x1000000UL
#define SZ_1G 0x40000000UL
#define SZ_4G 0x100000000UL

#define min3(x, y, z) min(min(x, y), z)
#define max3(x, y, z) max(max(x, y), z)
#define umin(x, y) min_t(unsigned long long, x, y)
#define umax(x, y) max_t(unsigned long long, x, y)

/* Command-line words, integer options and sizes. */
extern "C" {
char *next_arg(char *args, char **param, char **val);
int get_option(char **str, int *pint);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
}

/* The sleep check: a function that may sleep says so with might_sleep(),
 * and the test builds report a call from atomic context (a pre-emption-
 * disabled section, an interrupt, interrupts off once start-up has turned
 * them on). The shipped image compiles the check away. Either way it is a
 * voluntary pre-emption point (might_resched). */
extern "C" {
/* True from the start of start-up until interrupts are first enabled. */
extern bool early_boot_irqs_disabled;
void __might_sleep(const char *file, int line);
int might_resched(void);
}
#ifdef CONFIG_DEBUG_ATOMIC_SLEEP
#define might_sleep()                               \
	do {                                        \
		__might_sleep(__FILE__, __LINE__);  \
		might_resched();                    \
	} while (0)
#else
#define might_sleep() might_resched()
#endif
