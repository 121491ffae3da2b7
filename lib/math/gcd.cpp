// Greatest common divisor by the binary method: only shifts, subtractions
// and trailing-zero counts, no division.
#include <korvu/bitops.h>
#include <korvu/gcd.h>

extern "C" {

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	/* The common power of two is the lowest set bit of a | b; the rest
	 * works on odd values. */
	b >>= __ffs(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __ffs(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __ffs(r);

		if (a < b) {
			unsigned long t = a;

			a = b;
			b = t;
		}
		a -= b;
	}
}

} // extern "C"
