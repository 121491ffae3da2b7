// Integer square root, two bits of the argument per step.
#include <korvu/bitops.h>
#include <korvu/math.h>

extern "C" {

unsigned long int_sqrt(unsigned long x)
{
	unsigned long b, m, y = 0;

	if (x <= 1)
		return x;

	/* The largest power of 4 not above x. */
	m = 1UL << (__fls(x) & ~1UL);
	while (m != 0) {
		b = y + m;
		y >>= 1;

		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}

	return y;
}

} // extern "C"
