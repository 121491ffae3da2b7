// Reciprocals of run-time divisors.
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/reciprocal_div.h>

extern "C" {

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	u64 m;
	int l;

	l = fls(d - 1); /* ceil(log2 d), 0 for 1 */
	m = ((1ULL << 32) * ((1ULL << l) - d));
	m /= d;
	++m;
	R.m = (u32)m;
	R.sh1 = (u8)min(l, 1);
	R.sh2 = (u8)max(l - 1, 0);

	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R;
	u32 l, post_shift;
	u64 mhigh, mlow;

	l = fls(d - 1);

	if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
		 __func__)) {
		/* 2^(32 + l) no longer fits: it is taken as 0 (modulo 2^64). */
		mlow = 0;
		mhigh = (1ULL << (64 - prec)) / d;
	} else {
		mlow = (1ULL << (32 + l)) / d;
		mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;
	}

	/* Halve both bounds while they stay apart: a smaller multiplier
	 * with a smaller post-shift. */
	for (post_shift = l; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;

		if (lo >= hi)
			break;

		mlow = lo;
		mhigh = hi;
	}

	R.m = (u32)mhigh;
	R.sh = (u8)post_shift;
	R.exp = (u8)l;
	R.is_wide_m = mhigh > U32_MAX;

	return R;
}

} // extern "C"
