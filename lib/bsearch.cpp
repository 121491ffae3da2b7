// Binary search of a sorted array.
#include <korvu/bsearch.h>

extern "C" {

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *pivot;
	int result;

	while (num > 0) {
		pivot = (const char *)base + (num >> 1) * size;
		result = cmp(key, pivot);

		if (result == 0)
			return (void *)pivot;

		if (result > 0) {
			base = pivot + size;
			// The pivot itself is dropped here. With num 6 the pivot is element 3, elements 4 and
			// 5 remain, and 5 >> 1 gives 2.
			num--;
		}
		num >>= 1;
	}

	return nullptr;
}

} // extern "C"
