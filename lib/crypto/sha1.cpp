// The SHA-1 block function. The schedule is a 16-word ring the caller
// owns, rewritten from the block before it is read, so whatever it held
// before does not matter.
#include <crypto/sha1.h>
#include <korvu/unaligned.h>

namespace {

constexpr u32 rol32(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

} // namespace

extern "C" {

void sha1_init(u32 *buf)
{
	buf[0] = SHA1_H0;
	buf[1] = SHA1_H1;
	buf[2] = SHA1_H2;
	buf[3] = SHA1_H3;
	buf[4] = SHA1_H4;
}

void sha1_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	for (int t = 0; t < 80; t++) {
		u32 w, f, k;

		if (t < 16) {
			w = get_unaligned_be32(data + 4 * t);
		} else {
			w = rol32(array[(t - 3) & 15] ^ array[(t - 8) & 15] ^ array[(t - 14) & 15] ^ array[t & 15], 1);
		}
		array[t & 15] = w;
		if (t < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (t < 60) {
			f = (b & c) | (d & (b | c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		u32 tmp = rol32(a, 5) + f + e + k + w;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = tmp;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

} // extern "C"
