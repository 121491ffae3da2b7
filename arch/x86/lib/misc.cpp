// Small library routines: the software population count and the decimal
// digit counter.
#include <korvu/types.h>

extern "C" {

unsigned int __sw_hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	return (w * 0x01010101) >> 24;
}

unsigned long __sw_hweight64(u64 w)
{
	w -= (w >> 1) & 0x5555555555555555ULL;
	w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	return (w * 0x0101010101010101ULL) >> 56;
}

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
