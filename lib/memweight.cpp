// Counting the set bits of a memory area.
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/string.h>

extern "C" {

size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	size_t longs;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	/* Bytes up to a word boundary, whole words, then the tail bytes. */
	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		/* The word phase counts in an int-sized bit length. */
		BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
		ret += bitmap_weight((const unsigned long *)bitmap, longs * BITS_PER_LONG);
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}

	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);

	return ret;
}

} // extern "C"
