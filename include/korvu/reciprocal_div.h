/* Division by a run-time constant as a multiply and shifts. */
#pragma once

#include <korvu/types.h>

/* The quotient of a 32-bit a is t = (a * m) >> 32, then
 * (t + ((a - t) >> sh1)) >> sh2. */
struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

/* A divisor with a chosen precision: m is the low 32 bits of the true
 * multiplier, which needs 33 bits when is_wide_m is set; exp is
 * ceil(log2 d) and sh the post-shift. */
struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

extern "C" {
struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
}

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);

	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
