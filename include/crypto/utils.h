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
