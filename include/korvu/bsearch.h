/* Binary search of a sorted array. */
#pragma once

#include <korvu/sort.h>

extern "C" {
/* cmp is called as cmp(key, element); any one of several equal elements
 * may be returned, NULL when none matches. */
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
	__host_symbol(bsearch);
}
