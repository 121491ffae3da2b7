// Word-wise searches for set and clear bits.
//
// Each search is one template over a word fetcher, so the combinations of
// operands (AND, AND NOT, OR, inverted) share one loop. Zero words are
// skipped whole; a result is never above the size.
#include <korvu/bitmap.h>
#include <korvu/find.h>
#include <korvu/kernel.h>

namespace {

// Returns the lowest set bit of the fetched words, or size when there is none. Bits of the last
// word beyond size are not masked but clamped: with 64-bit words, size 70 and only bit 75 set,
// min(75, 70) gives 70, which reads as not found.
template <typename Fetch>
__always_inline unsigned long find_first(Fetch fetch, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		unsigned long val = fetch(idx);

		if (val)
			return min(idx * BITS_PER_LONG + __ffs(val), size);
	}
	return size;
}

// Like find_first, but begins at start, which is itself a candidate.
template <typename Fetch>
__always_inline unsigned long find_next(Fetch fetch, unsigned long nbits, unsigned long start)
{
	unsigned long idx, val;

	/* Never reads memory for a start past the end. */
	if (unlikely(start >= nbits))
		return nbits;

	idx = start / BITS_PER_LONG;
	// Drops the bits below start in the first word only; for start 70 that is the low 6 bits of
	// word 1. The mask is applied after the fetch, so an inverting fetcher cannot bring those bits
	// back.
	val = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!val) {
		idx++;
		// Tested before the fetch so that no word past the bitmap is read: with nbits 128, idx 2
		// stops here.
		if (idx * BITS_PER_LONG >= nbits)
			return nbits;
		val = fetch(idx);
	}
	return min(idx * BITS_PER_LONG + __ffs(val), nbits);
}

// Finds set bit number n, counting from 0, by subtracting each word's population until n falls
// inside one. With bits 3, 10 and 66 set and n = 2, word 0 holds two, n drops to 0, and word 1
// yields 66.
template <typename Fetch>
__always_inline unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
	unsigned long idx, w, val;

	for (idx = 0; (idx + 1) * BITS_PER_LONG <= size; idx++) {
		// Stops early when fewer than n + 1 bits remain, since even a run of all ones could not
		// reach the answer.
		if (idx * BITS_PER_LONG + n >= size)
			return size;
		val = fetch(idx);
		w = hweight_long(val);
		if (n < w)
			goto found;
		n -= w;
	}

	// The loop covers whole words only, so idx now names the partial one. Its bits past size must
	// be masked off before counting, or they would be taken for members.
	if (size % BITS_PER_LONG) {
		val = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
		w = hweight_long(val);
		if (n < w)
			goto found;
	}
	return size;

found:
	/* fns() gives BITS_PER_LONG when the word runs out first. */
	return idx * BITS_PER_LONG + fns(val, (unsigned int)n);
}

} // namespace

extern "C" {

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr[i]; }, size);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	// Inversion turns clear padding past size into ones; the clamp in find_first keeps them from
	// being reported, so a full bitmap returns size.
	return find_first([=](unsigned long i) { return ~addr[i]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i] & addr3[i]; }, size);
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr[i]; }, nbits, start);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long nbits,
				  unsigned long start)
{
	return find_next([=](unsigned long i) { return ~addr[i]; }, nbits, start);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] & addr2[i]; }, nbits, start);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, nbits, start);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] | addr2[i]; }, nbits, start);
}

// Scans downwards from the word holding bit size - 1. The size check keeps that subtraction from
// wrapping, and an empty bitmap returns 0, which equals size.
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;

		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			// The tail mask applies to the top word only; lower words are taken whole. The loop
			// condition tests idx before decrementing it, so word 0 is still examined.
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; }, size,
			n);
}

// Finds the next aligned group of 8 bits with a bit set, stores it in *clump and returns its first
// bit number. Offset 13 starts the search at 8, so a caller moving on must pass the returned
// offset plus 8. When nothing is found, *clump is left untouched.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset)
{
	offset = find_next_bit(addr, size, round_down(offset, 8));
	if (offset == size)
		return size;

	offset = round_down(offset, 8);
	*clump = bitmap_get_value8(addr, offset);
	return offset;
}

} // extern "C"
