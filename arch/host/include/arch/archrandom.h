/* Host build: RDRAND answers from a test-set function, or fails without one. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Returns false for "no value ready"; NULL makes every RDRAND fail. */
typedef bool host_rdrand_fn(unsigned long *v);
extern host_rdrand_fn *host_rdrand;
}

static inline bool rdrand_long(unsigned long *v) { return host_rdrand && host_rdrand(v); }
