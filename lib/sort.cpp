// Bottom-up heap sort.
//
// Positions are byte offsets pre-scaled by the element size, so the loops
// only add and shift. The sift-down walks to a leaf along the larger child
// (one comparison per level) and climbs back to where the element belongs,
// which costs fewer comparisons than testing both children at every level.
#include <korvu/sort.h>

namespace {

/* Elements need not be aligned to the word size they are swapped in. */
typedef u64 __attribute__((__aligned__(1), __may_alias__)) u64_unaligned;
typedef u32 __attribute__((__aligned__(1), __may_alias__)) u32_unaligned;

/* Each swap walks from the end of the element to its start; n is a
 * non-zero multiple of the word size. */
void swap_words_64(void *a, void *b, size_t n)
{
	do {
		n -= 8;
		u64 t = *(u64_unaligned *)((char *)a + n);
		*(u64_unaligned *)((char *)a + n) = *(u64_unaligned *)((char *)b + n);
		*(u64_unaligned *)((char *)b + n) = t;
	} while (n);
}

void swap_words_32(void *a, void *b, size_t n)
{
	do {
		n -= 4;
		u32 t = *(u32_unaligned *)((char *)a + n);
		*(u32_unaligned *)((char *)a + n) = *(u32_unaligned *)((char *)b + n);
		*(u32_unaligned *)((char *)b + n) = t;
	} while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
	do {
		char t = ((char *)a)[--n];
		((char *)a)[n] = ((char *)b)[n];
		((char *)b)[n] = t;
	} while (n);
}

inline void do_swap(void *a, void *b, size_t size, swap_r_func_t swap_func, const void *priv)
{
	if (swap_func == SWAP_WRAPPER)
		((const struct wrapper *)priv)->swap(a, b, (int)size);
	else if (swap_func == SWAP_WORDS_64)
		swap_words_64(a, b, size);
	else if (swap_func == SWAP_WORDS_32)
		swap_words_32(a, b, size);
	else if (swap_func == SWAP_BYTES)
		swap_bytes(a, b, size);
	else
		swap_func(a, b, (int)size, priv);
}

/* A NULL comparison means: the wrapper's, through priv. */
inline int do_cmp(const void *a, const void *b, cmp_r_func_t cmp, const void *priv)
{
	if (!cmp)
		return ((const struct wrapper *)priv)->cmp(a, b);
	return cmp(a, b, priv);
}

/* The parent of the element at byte offset i: (i / size - 1) / 2 scaled
 * back, without a division by size. lsbit, the lowest set bit of size,
 * tells whether i / size - 1 is odd. */
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

} // namespace

extern "C" {

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv)
{
	char *const b0 = (char *)base;
	size_t n = num * size, a = (num / 2) * size;
	const unsigned int lsbit = (unsigned int)(size & -size);
	unsigned int shift = 0;

	if (!a) /* fewer than two elements, or size 0 */
		return;

	if (swap_func == SWAP_WRAPPER && !((const struct wrapper *)priv)->swap)
		swap_func = nullptr;
	if (!swap_func) {
		if (size % 8 == 0)
			swap_func = SWAP_WORDS_64;
		else if (size % 4 == 0)
			swap_func = SWAP_WORDS_32;
		else
			swap_func = SWAP_BYTES;
	}

	/* Elements in [a, n) form a heap (each at least as large as its
	 * children) and elements from n on are sorted. */
	for (;;) {
		size_t b, c, d;

		if (a) {
			/* Building the heap, or re-sifting the root after an
			 * extraction. */
			a -= size << shift;
		} else if (n > 3 * size) {
			/* Take the two largest off the heap at once: the root,
			 * then the larger of its children. */
			n -= size;
			do_swap(b0, b0 + n, size, swap_func, priv);
			shift = do_cmp(b0 + size, b0 + 2 * size, cmp_func, priv) <= 0;
			a = size << shift;
			n -= size;
			do_swap(b0 + a, b0 + n, size, swap_func, priv);
		} else {
			break;
		}

		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = do_cmp(b0 + c, b0 + d, cmp_func, priv) > 0 ? c : d;
		if (d == n) /* a last leaf without a sibling */
			b = c;

		while (b != a && do_cmp(b0 + a, b0 + b, cmp_func, priv) >= 0)
			b = parent(b, lsbit, size);
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			do_swap(b0 + b, b0 + c, size, swap_func, priv);
		}
	}

	n -= size;
	do_swap(b0, b0 + n, size, swap_func, priv);
	if (n == size * 2 && do_cmp(b0, b0 + size, cmp_func, priv) > 0)
		do_swap(b0, b0 + size, size, swap_func, priv);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	struct wrapper w = {
		.cmp = cmp_func,
		.swap = swap_func,
	};

	sort_r(base, num, size, nullptr, SWAP_WRAPPER, &w);
}

} // extern "C"
