/* Integer powers and square roots. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* base to the power exp, wrapping at 64 bits; exp 0 gives 1. */
u64 int_pow(u64 base, unsigned int exp);
/* floor(sqrt(x)). */
unsigned long int_sqrt(unsigned long x);
}
