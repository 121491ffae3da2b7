/* Bob Jenkins' lookup3 hash over bytes (jhash), 32-bit words (jhash2) and
 * one word (jhash_1word): cheap, well mixed, and stable across boots for a given
 * initial value. */
#pragma once

#include <korvu/types.h>

#define JHASH_INITVAL 0xdeadbeefU

static inline u32 __jhash_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

static inline void __jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= c; a ^= __jhash_rol32(c, 4); c += b;
	b -= a; b ^= __jhash_rol32(a, 6); a += c;
	c -= b; c ^= __jhash_rol32(b, 8); b += c;
	a -= c; a ^= __jhash_rol32(c, 16); c += b;
	b -= a; b ^= __jhash_rol32(a, 19); a += c;
	c -= b; c ^= __jhash_rol32(b, 4); b += c;
}

static inline void __jhash_final(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= __jhash_rol32(b, 14);
	a ^= c; a -= __jhash_rol32(c, 11);
	b ^= a; b -= __jhash_rol32(a, 25);
	c ^= b; c -= __jhash_rol32(b, 16);
	a ^= c; a -= __jhash_rol32(c, 4);
	b ^= a; b -= __jhash_rol32(a, 14);
	c ^= b; c -= __jhash_rol32(b, 24);
}

/* length words from k. */
static __always_inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3:
		c += k[2];
		[[fallthrough]];
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		__jhash_final(a, b, c);
		break;
	default:
		break;
	}
	return c;
}

extern "C" {
/* length bytes from key, read as little-endian words. */
u32 jhash(const void *key, u32 length, u32 initval);
}

static inline u32 jhash_1word(u32 w, u32 initval)
{
	u32 a = w + initval + JHASH_INITVAL + (1 << 2);
	u32 b = initval + JHASH_INITVAL + (1 << 2);
	u32 c = initval + JHASH_INITVAL + (1 << 2);

	__jhash_final(a, b, c);
	return c;
}

/* Two or three words already in hand. */
static inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval)
{
	a += initval;
	b += initval;
	c += initval;
	__jhash_final(a, b, c);
	return c;
}

static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3 << 2));
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
	return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2 << 2));
}
