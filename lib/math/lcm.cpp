// Least common multiple.
#include <korvu/gcd.h>
#include <korvu/lcm.h>

extern "C" {

// Computes least common multiples, dividing before multiplying to keep the intermediate small: 4
// and 6 give 4 / 2 * 6 = 12.
unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);

	if (l)
		return l;

	return b ? b : a;
}

} // extern "C"
