/* Fixed-point logarithms: 8 integer and 24 fractional bits. */
#pragma once

#include <korvu/types.h>

extern "C" {
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);
}
