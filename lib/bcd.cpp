// Binary-coded decimal conversions.
#include <korvu/bcd.h>

extern "C" {

unsigned int _bcd2bin(unsigned char val) { return (val & 15) + (val >> 4) * 10; }

unsigned char _bin2bcd(unsigned int val)
{
	/* val * 103 >> 10 is val / 10 for every val up to 178. */
	const unsigned int t = (val * 103) >> 10;

	return (unsigned char)((t << 4) | (val - t * 10));
}

} // extern "C"
