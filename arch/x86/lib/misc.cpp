// The decimal digit counter.
#include <korvu/types.h>
#include <arch/misc.h>

extern "C" {

/* The characters of val's decimal form, a minus sign included. */
int num_digits(int val)
{
	long long m = 10;
	long long v = val;
	int d = 1;

	if (v < 0) {
		d++;
		v = -v;
	}
	while (v >= m) {
		m *= 10;
		d++;
	}
	return d;
}

} // extern "C"
