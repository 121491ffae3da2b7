// 64-bit division by repeated subtraction.
#include <korvu/math64.h>

extern "C" {

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		/* Keeps the compiler from turning the loop back into the
		 * division it exists to avoid. */
		asm("" : "+rm"(dividend));

		dividend -= divisor;
		ret++;
	}

	*remainder = dividend;

	return ret;
}

} // extern "C"
