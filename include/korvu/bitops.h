/* Operations on single bits of word arrays, and bit scans of one word.
 *
 * set_bit, clear_bit, change_bit and the test_and_ forms are atomic; the
 * forms with leading underscores are not, for data the caller owns
 * exclusively. */
#pragma once

#include <korvu/bits.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

static __always_inline void set_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

static __always_inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_RELAXED);
}

static __always_inline void change_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

static __always_inline void assign_bit(long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}

static __always_inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static __always_inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static __always_inline bool test_and_change_bit(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

static __always_inline void clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

static __always_inline bool test_and_set_bit_lock(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr);
}

static __always_inline void __set_bit(long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static __always_inline void __clear_bit(long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static __always_inline void __change_bit(long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}

static __always_inline bool __test_and_set_bit(long nr, unsigned long *addr)
{
	unsigned long old = addr[BIT_WORD(nr)];

	addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
	return old & BIT_MASK(nr);
}

static __always_inline bool __test_and_clear_bit(long nr, unsigned long *addr)
{
	unsigned long old = addr[BIT_WORD(nr)];

	addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
	return old & BIT_MASK(nr);
}

static __always_inline bool test_bit(long nr, const volatile unsigned long *addr)
{
	return 1UL & (addr[BIT_WORD(nr)] >> (nr & (BITS_PER_LONG - 1)));
}

static __always_inline bool test_bit_acquire(long nr, const volatile unsigned long *addr)
{
	return 1UL & (__atomic_load_n(&addr[BIT_WORD(nr)], __ATOMIC_ACQUIRE) >> (nr & (BITS_PER_LONG - 1)));
}

/* Index of the lowest set bit; word must not be 0. */
static __always_inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
/* Index of the highest set bit; word must not be 0. */
static __always_inline unsigned long __fls(unsigned long word) { return 63 - __builtin_clzl(word); }
/* Index of the lowest clear bit; word must not be all ones. */
static __always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }

/* One-based positions, 0 when no bit is set. (ffs keeps the C library's
 * name, see __host_symbol.) */
extern "C" __always_inline int ffs(int x) noexcept __host_symbol(ffs);
extern "C" __always_inline int ffs(int x) noexcept { return __builtin_ffs(x); }
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static __always_inline int fls_long(unsigned long x) { return fls64(x); }

/* Population counts: the processor's instruction where the build may use
 * it, else the parallel bit count (the compiler's own fallback would be a
 * call into a runtime library the image does not have). */
extern "C" {
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
}

static __always_inline unsigned long __hweight64_inline(u64 w)
{
#ifdef __POPCNT__
	return __builtin_popcountll(w);
#else
	w -= (w >> 1) & 0x5555555555555555ULL;
	w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	return (w * 0x0101010101010101ULL) >> 56;
#endif
}

static __always_inline unsigned int hweight8(unsigned int w) { return __hweight64_inline(w & 0xff); }
static __always_inline unsigned int hweight16(unsigned int w) { return __hweight64_inline(w & 0xffff); }
static __always_inline unsigned int hweight32(unsigned int w) { return __hweight64_inline(w); }
static __always_inline unsigned long hweight64(u64 w) { return __hweight64_inline(w); }
static __always_inline unsigned long hweight_long(unsigned long w) { return __hweight64_inline(w); }

static __always_inline unsigned long __ilog2_u64(u64 n) { return fls64(n) - 1; }
#define ilog2(n) ((int)__ilog2_u64(n))
/* The smallest k with 2^k >= count; -1 for 0. */
static __always_inline int get_count_order(unsigned int count)
{
	return count ? fls(count - 1) : -1;
}
#define is_power_of_2(n) ((n) != 0 && (((n) & ((n) - 1)) == 0))
/* The smallest power of two at or above n (n at least 1). */
static __always_inline unsigned long __roundup_pow_of_two(unsigned long n) { return 1UL << fls_long(n - 1); }
