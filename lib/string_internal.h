/* Word-at-a-time helpers of the string functions. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

static constexpr unsigned long ONE_BYTES = 0x0101010101010101UL;
static constexpr unsigned long HIGH_BYTES = 0x8080808080808080UL;

/* Non-zero exactly when some byte of x is zero; the lowest set bit marks
 * the first zero byte. */
static inline unsigned long has_zero(unsigned long x) { return (x - ONE_BYTES) & ~x & HIGH_BYTES; }

static __no_sanitize_address __always_inline unsigned long read_word(const void *p)
{
	unsigned long v;

	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}
