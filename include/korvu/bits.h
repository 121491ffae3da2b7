/* Bit masks. */
#pragma once

#include <korvu/const.h>

/* Splits a bit number into a 64-bit word index and a mask, and rounds bit counts up to storage
   units. */
#define BITS_PER_LONG 64
#define BITS_PER_LONG_LONG 64
#define BITS_PER_BYTE 8

#define BIT(nr) (_UL(1) << (nr))
#define BIT_ULL(nr) (_ULL(1) << (nr))
#define BIT_MASK(nr) (_UL(1) << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U32(nr) (((nr) + 31) / 32)
#define BITS_TO_BYTES(nr) (((nr) + BITS_PER_BYTE - 1) / BITS_PER_BYTE)

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

/* Bits h down to l set, h >= l. */
#define GENMASK(h, l) (((~_UL(0)) - (_UL(1) << (l)) + 1) & (~_UL(0) >> (BITS_PER_LONG - 1 - (h))))
/* For h = 7 and l = 4 the left side has all bits from 4 up, the right side is 0xff, together 0xf0. */
#define GENMASK_ULL(h, l) (((~_ULL(0)) - (_ULL(1) << (l)) + 1) & (~_ULL(0) >> (BITS_PER_LONG_LONG - 1 - (h))))
