/* Searches for set and clear bits in bitmaps.
 *
 * Every first- and next-bit search returns the index found, or the size when
 * there is none. Bitmaps that fit one word and whose size the compiler knows
 * are searched inline; everything else goes to the word-wise searches. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/bits.h>
#include <korvu/compiler.h>

extern "C" {
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size);
/* The next-bit searches take the size before the start position; both are plain unsigned longs, so
   swapped arguments compile without complaint. */
unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long nbits,
				  unsigned long start);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long nbits, unsigned long start);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long nbits, unsigned long start);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long nbits, unsigned long start);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n);
/* Returns the position of the byte-wide group found and stores its value through clump;
   for_each_set_clump8 resumes 8 bits past the returned position. */
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset);
}

/* Keeps the bits of a word from start upwards. Only start modulo the word size counts: 5 clears
   bits 0 to 4, and a multiple of BITS_PER_LONG keeps the whole word. */
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
/* Keeps the bits of the last word that lie below nbits. With 64-bit words, 5 shifts by 59 and
   leaves 0x1f, and 64 shifts by 0 and leaves all ones. Zero also gives all ones, so an empty
   bitmap must be handled before using this. */
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

/* A bitmap of one word whose size is known at compile time. */
#define small_const_nbits(nbits) \
	(__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

/* Position of the n-th set bit of a word (n from 0); BITS_PER_LONG if the
 * word has fewer than n + 1 bits set. */
static __always_inline unsigned long fns(unsigned long word, unsigned int n)
{
	/* Each pass clears the lowest set bit. For 0b10110 and n = 1, one pass leaves 0b10100, whose
	   lowest set bit is 2. Testing word first ends the loop early when the bits run out. */
	while (word && n--)
		word &= word - 1;
	/* __ffs is undefined for zero, hence the separate answer. */
	return word ? __ffs(word) : BITS_PER_LONG;
}

/* The search includes offset itself, so a caller stepping through the bits must pass the last
   result plus one. */
static __always_inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
						   unsigned long offset)
{
	if (small_const_nbits(size)) {
		unsigned long val;

		/* Must precede the mask: GENMASK needs its low bit no higher than its high bit, and an
		   offset of a word or more would be an invalid shift. */
		if (unlikely(offset >= size))
			return size;
		/* For size 8 and offset 3 the mask is 0xf8; a word of 0x15 leaves 0x10, and the answer is
		   4. */
		val = *addr & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	/* Also taken for a constant size of zero, which small_const_nbits rejects because size - 1
	   would wrap round in the inline mask. */
	return _find_next_bit(addr, size, offset);
}

/* Searches the intersection without a temporary bitmap: 0b0110 and 0b1100 from offset 0 give 2.
   Both bitmaps must hold at least size bits. */
static __always_inline unsigned long find_next_and_bit(const unsigned long *addr1,
						       const unsigned long *addr2,
						       unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		unsigned long val;

		if (unlikely(offset >= size))
			return size;
		val = *addr1 & *addr2 & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_and_bit(addr1, addr2, size, offset);
}

/* The order of the bitmaps matters: addr2 holds the bits to leave out. With 0b1110 and 0b0110 from
   offset 0 the answer is 3. */
static __always_inline unsigned long find_next_andnot_bit(const unsigned long *addr1,
							  const unsigned long *addr2,
							  unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		unsigned long val;

		if (unlikely(offset >= size))
			return size;
		val = *addr1 & ~*addr2 & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_andnot_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_or_bit(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		unsigned long val;

		if (unlikely(offset >= size))
			return size;
		/* The parentheses are needed, since & binds tighter than |; without them bits of addr1
		   outside the range would be found. */
		val = (*addr1 | *addr2) & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_or_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_zero_bit(const unsigned long *addr,
							unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		unsigned long val;

		if (unlikely(offset >= size))
			return size;
		/* Positions outside the range are forced to one so that they cannot be taken for clear
		   bits. For size 8, offset 2 and a word of 0x0f, the lowest zero left is bit 4. */
		val = *addr | ~GENMASK(size - 1, offset);
		/* ffz is undefined for a word of all ones, which here means no clear bit in the range. */
		return val == ~0UL ? size : ffz(val);
	}
	return _find_next_zero_bit(addr, size, offset);
}

static __always_inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		/* Masking drops stray bits above size in the word, so they cannot yield an index beyond
		   the bitmap. No offset check is needed, as size is at least 1 here. */
		unsigned long val = *addr & GENMASK(size - 1, 0);

		return val ? __ffs(val) : size;
	}
	return _find_first_bit(addr, size);
}

static __always_inline unsigned long find_first_and_bit(const unsigned long *addr1,
							const unsigned long *addr2,
							unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, 0);

		return val ? __ffs(val) : size;
	}
	return _find_first_and_bit(addr1, addr2, size);
}

static __always_inline unsigned long find_first_and_and_bit(const unsigned long *addr1,
							    const unsigned long *addr2,
							    const unsigned long *addr3,
							    unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & *addr3 & GENMASK(size - 1, 0);

		return val ? __ffs(val) : size;
	}
	return _find_first_and_and_bit(addr1, addr2, addr3, size);
}

static __always_inline unsigned long find_first_zero_bit(const unsigned long *addr,
							 unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr | ~GENMASK(size - 1, 0);

		return val == ~0UL ? size : ffz(val);
	}
	return _find_first_zero_bit(addr, size);
}

/* An empty bitmap gives size, as in the forward searches, so test for a result below size. With
   size 8, a word of 0x12c loses bit 8 to the mask and gives 5. */
static __always_inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);

		return val ? __fls(val) : size;
	}
	return _find_last_bit(addr, size);
}

/* The n-th set bit (n from 0); at or above size when fewer are set. */
static __always_inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size,
						  unsigned long n)
{
	/* A bitmap of size bits cannot hold more than size set ones. The check also keeps n small
	   before fns takes it as an unsigned int. */
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);

		/* Too few set bits make fns return BITS_PER_LONG, which may exceed size: size 8, word 0x05
		   and n = 2 give 64 on a 64-bit machine. Callers must test for at or above size, not for
		   equality. */
		return val ? fns(val, n) : size;
	}
	return __find_nth_bit(addr, size, n);
}

static __always_inline unsigned long find_nth_and_bit(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, 0);

		return val ? fns(val, n) : size;
	}
	return __find_nth_and_bit(addr1, addr2, size, n);
}

/* Counts only bits set in addr1 and clear in addr2: 0b1110 without 0b0010 has bits 2 and 3 left,
   so n = 1 gives 3. */
static __always_inline unsigned long find_nth_andnot_bit(const unsigned long *addr1,
							 const unsigned long *addr2,
							 unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & ~*addr2 & GENMASK(size - 1, 0);

		return val ? fns(val, n) : size;
	}
	return __find_nth_andnot_bit(addr1, addr2, size, n);
}

/* The third bitmap is the excluded one; a bit counts when it is set in the first two and clear in
   addr3. */
static __always_inline unsigned long find_nth_and_andnot_bit(const unsigned long *addr1,
							     const unsigned long *addr2,
							     const unsigned long *addr3,
							     unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & ~*addr3 & GENMASK(size - 1, 0);

		return val ? fns(val, n) : size;
	}
	return __find_nth_and_andnot_bit(addr1, addr2, addr3, size, n);
}

/* The next set bit at or after offset, wrapping round to the start once;
 * size when no bit is set. */
static __always_inline unsigned long find_next_bit_wrap(const unsigned long *addr,
							unsigned long size, unsigned long offset)
{
	unsigned long bit = find_next_bit(addr, size, offset);

	/* A search that began at 0 has covered the whole bitmap, so there is nothing to wrap to. */
	if (bit < size || offset == 0)
		return bit;

	/* Only the part below offset is left to search, so offset must not exceed size or this would
	   read past the bitmap's end. With size 16, offset 10 and only bit 3 set, the answer is 3. */
	bit = find_first_bit(addr, offset);
	/* A failed second search returns offset, its own limit, which has to be turned into size for
	   the caller. */
	return bit < offset ? bit : size;
}

static __always_inline unsigned long find_next_and_bit_wrap(const unsigned long *addr1,
							    const unsigned long *addr2,
							    unsigned long size,
							    unsigned long offset)
{
	unsigned long bit = find_next_and_bit(addr1, addr2, size, offset);

	if (bit < size || offset == 0)
		return bit;

	/* The wrapped part is bounded by offset in both bitmaps, under the same limit on offset as in
	   find_next_bit_wrap. */
	bit = find_first_and_bit(addr1, addr2, offset);
	return bit < offset ? bit : size;
}

/* The end of the run of set bits that starts at or after offset. */
static __always_inline unsigned long find_next_zero_bit_after_set(const unsigned long *addr,
								   unsigned long size,
								   unsigned long offset)
{
	/* With bits 4 to 6 set, size 16 and offset 2, the inner search gives 4 and the outer 7. If no
	   bit is set the inner result is size, which the outer search passes back. */
	return find_next_zero_bit(addr, size, find_next_bit(addr, size, offset));
}

/* The bitmap is searched afresh on each step, so the body may clear the current bit. A loop that
   runs to its end leaves bit at or above size, and the arguments are evaluated repeatedly, so they
   must have no side effects. */
#define for_each_set_bit(bit, addr, size) \
	for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)

/* The caller sets bit beforehand, and that position is itself examined. */
#define for_each_set_bit_from(bit, addr, size) \
	for (; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)

#define for_each_clear_bit(bit, addr, size) \
	for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)

#define for_each_clear_bit_from(bit, addr, size) \
	for (; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)

#define for_each_and_bit(bit, addr1, addr2, size)                                        \
	for ((bit) = 0; (bit) = find_next_and_bit((addr1), (addr2), (size), (bit)),      \
	    (bit) < (size);                                                              \
	     (bit)++)

/* Visits bits set in addr1 and clear in addr2; swapping the two changes the result. */
#define for_each_andnot_bit(bit, addr1, addr2, size)                                     \
	for ((bit) = 0; (bit) = find_next_andnot_bit((addr1), (addr2), (size), (bit)),   \
	    (bit) < (size);                                                              \
	     (bit)++)

#define for_each_or_bit(bit, addr1, addr2, size)                                         \
	for ((bit) = 0; (bit) = find_next_or_bit((addr1), (addr2), (size), (bit)),       \
	    (bit) < (size);                                                              \
	     (bit)++)

/* Runs of set bits as half-open ranges [start, end). */
#define for_each_set_bitrange(b, e, addr, size)                                          \
	for ((b) = 0; (b) = find_next_bit((addr), (size), (b)),                          \
	    (e) = find_next_zero_bit((addr), (size), (b) + 1), (b) < (size);             \
	     (b) = (e) + 1)

/* Steps by whole groups of 8 and skips those that are all zero; clump must be an unsigned long
   variable, as its address is passed to the search. */
#define for_each_set_clump8(start, clump, bits, size)                                    \
	for ((start) = find_next_clump8(&(clump), (bits), (size), 0); (start) < (size); \
	     (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
