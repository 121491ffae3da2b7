/* Word-at-a-time loads that may run into an unmapped page. */
#pragma once

#include <arch/asm.h>
#include <korvu/types.h>

/*
 * Loads the aligned-or-not word at addr; bytes beyond a readable page read
 * as zero. The exception-table entry lets a load that started in a readable
 * word and ran into the next page finish with what was readable.
 */
static __always_inline unsigned long load_unaligned_zeropad(const void *addr)
{
	unsigned long ret;

	asm volatile("1: movq %[mem], %[ret]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_ZEROPAD)
		     : [ret] "=r"(ret)
		     : [mem] "m"(*(const unsigned long *)addr));
	return ret;
}

/* The first len (1 to 7) bytes at p as a little-endian number. */
static __always_inline u64 load_tail_bytes(const void *p, unsigned int len)
{
	unsigned int shift = 64 - 8 * len;

	return (load_unaligned_zeropad(p) << shift) >> shift;
}
