/* Helpers for code that handles secrets. */
#pragma once

#include <korvu/types.h>

/* Clears secrets: the barrier keeps the compiler from dropping a store to
 * memory that is about to go out of use. */
static inline void memzero_explicit(void *s, size_t count)
{
	__builtin_memset(s, 0, count);
	__asm__ __volatile__("" : : "r"(s) : "memory");
}

extern "C" {
/* The size bytes at a as one big-endian number, plus one (wrapping). */
void crypto_inc(u8 *a, unsigned int size);
/* dst = src1 XOR src2 over len bytes; dst may be either source. */
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);
/* 0 when equal; takes the same time whatever the contents. */
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
}

static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size) { __crypto_xor(dst, dst, src, size); }

static inline void crypto_xor_cpy(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size)
{
	__crypto_xor(dst, src1, src2, size);
}

static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}
