/* 64-bit division helpers. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Division by repeated subtraction, for quotients known to be small (the
 * count is 32 bits). */
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
}
