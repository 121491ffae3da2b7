// Integer power by squaring.
#include <korvu/math.h>

extern "C" {

u64 int_pow(u64 base, unsigned int exp)
{
	u64 result = 1;

	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}

	return result;
}

} // extern "C"
