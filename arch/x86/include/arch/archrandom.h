/* The processor's random-number instruction. */
#pragma once

#include <korvu/types.h>

/* One RDRAND: false when the processor had no value ready (carry clear). */
static inline bool rdrand_long(unsigned long *v)
{
	bool ok;

	asm volatile("rdrand %[out]" : "=@ccc"(ok), [out] "=r"(*v));
	return ok;
}
