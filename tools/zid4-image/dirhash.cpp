/*
 * Hashes directory entry names to a major and a minor value, by one of three algorithms that the
 * version number selects. dirhash() sets the starting state, feeds the name through in blocks that
 * str2hashbuf() packs, and adjusts the major hash at the end. Versions 0 to 2 read name bytes as
 * signed, and 3 to 5 run the same algorithms on unsigned bytes. casefold_name() stands apart and
 * only folds a name.
 */
#include "dirhash.h"

namespace zid4img {

namespace {

inline uint32_t rol(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Packs up to num words of name bytes, each word started from the pad built
// from the whole remaining length.
void str2hashbuf(const uint8_t *msg, int len, uint32_t *buf, int num, bool is_signed)
{
	// Must come before len is cut to the buffer. For "abcde" and eight words the pad is
	// 0x05050505, and the output is 0x61626364, 0x05050565 and six pads.
	uint32_t pad = (uint32_t)len | ((uint32_t)len << 8);
	pad |= pad << 16;
	uint32_t val = pad;
	if (len > num * 4)
		len = num * 4;
	for (int i = 0; i < len; i++) {
		// Sign extension matters from 0x80 up: 0xE9 is added as 0xFFFFFFE9, which also changes the
		// bytes above it.
		uint32_t c = is_signed ? (uint32_t)(int32_t)(int8_t)msg[i] : (uint32_t)msg[i];
		val = c + (val << 8);
		if ((i % 4) == 3) {
			*buf++ = val;
			val = pad;
			num--;
		}
	}
	if (--num >= 0)
		*buf++ = val;
	while (--num >= 0)
		*buf++ = pad;
}

void half_md4(uint32_t buf[4], const uint32_t in[8])
{
	uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	auto F = [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); };
	// The two terms never share a set bit, so the addition acts as an OR and gives the bitwise
	// majority.
	auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); };
	auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
#define ROUND(f, t, p, q, r, w, k, s) t = rol(t + f(p, q, r) + (w) + (k), s)
	const uint32_t K1 = 0, K2 = 0x5A827999, K3 = 0x6ED9EBA1;
	ROUND(F, a, b, c, d, in[0], K1, 3);
	ROUND(F, d, a, b, c, in[1], K1, 7);
	ROUND(F, c, d, a, b, in[2], K1, 11);
	ROUND(F, b, c, d, a, in[3], K1, 19);
	ROUND(F, a, b, c, d, in[4], K1, 3);
	ROUND(F, d, a, b, c, in[5], K1, 7);
	ROUND(F, c, d, a, b, in[6], K1, 11);
	ROUND(F, b, c, d, a, in[7], K1, 19);

	ROUND(G, a, b, c, d, in[1], K2, 3);
	ROUND(G, d, a, b, c, in[3], K2, 5);
	ROUND(G, c, d, a, b, in[5], K2, 9);
	ROUND(G, b, c, d, a, in[7], K2, 13);
	ROUND(G, a, b, c, d, in[0], K2, 3);
	ROUND(G, d, a, b, c, in[2], K2, 5);
	ROUND(G, c, d, a, b, in[4], K2, 9);
	ROUND(G, b, c, d, a, in[6], K2, 13);

	ROUND(H, a, b, c, d, in[3], K3, 3);
	ROUND(H, d, a, b, c, in[7], K3, 9);
	ROUND(H, c, d, a, b, in[2], K3, 11);
	ROUND(H, b, c, d, a, in[6], K3, 15);
	ROUND(H, a, b, c, d, in[1], K3, 3);
	ROUND(H, d, a, b, c, in[5], K3, 9);
	ROUND(H, c, d, a, b, in[0], K3, 11);
	ROUND(H, b, c, d, a, in[4], K3, 15);
#undef ROUND
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

// The name words serve as the key and the first two state words as the data; buf[2] and buf[3]
// stay as they were.
void tea(uint32_t buf[4], const uint32_t in[4])
{
	uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
	for (int n = 0; n < 16; n++) {
		sum += 0x9E3779B9;
		b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
		b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
	}
	buf[0] += b0;
	buf[1] += b1;
}

uint32_t legacy(const uint8_t *name, int len, bool is_signed)
{
	uint32_t hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
	for (int i = 0; i < len; i++) {
		uint32_t c = is_signed ? (uint32_t)(int32_t)(int8_t)name[i] : name[i];
		uint32_t hash = hash1 + (hash0 ^ (c * 7152373u));
		// Folds a sum with the top bit set back down: 0x80000005 becomes 6.
		if (hash & 0x80000000u)
			hash -= 0x7FFFFFFF;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

} // namespace

int dirhash(const uint8_t *name, int len, int version, const uint32_t seed[4], uint32_t *hash, uint32_t *minor)
{
	uint32_t buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
	// A null or all-zero seed keeps the built-in start. Versions 0 and 3 use neither.
	if (seed && (seed[0] | seed[1] | seed[2] | seed[3]))
		for (int i = 0; i < 4; i++)
			buf[i] = seed[i];
	uint32_t major = 0, min = 0;
	uint32_t in[8];
	switch (version) {
	case 0:
	case 3:
		major = legacy(name, len, version == 0);
		break;
	case 1:
	case 4: {
		const uint8_t *p = name;
		// Passing the remaining length makes the pad differ by block: a 40-byte name is packed
		// with 40, then with 8. An empty name leaves the starting state as the result.
		for (int left = len; left > 0; left -= 32, p += 32) {
			str2hashbuf(p, left, in, 8, version == 1);
			half_md4(buf, in);
		}
		major = buf[1];
		min = buf[2];
		break;
	}
	case 2:
	case 5: {
		const uint8_t *p = name;
		for (int left = len; left > 0; left -= 16, p += 16) {
			str2hashbuf(p, left, in, 4, version == 2);
			tea(buf, in);
		}
		major = buf[0];
		min = buf[1];
		break;
	}
	default:
		*hash = *minor = 0;
		return -1;
	}
	// The major hash is left even and never 0xFFFFFFFE: that value and 0xFFFFFFFF both become
	// 0xFFFFFFFC.
	major &= ~1u;
	if (major == 0xFFFFFFFE)
		major = 0xFFFFFFFC;
	*hash = major;
	*minor = min;
	return 0;
}

bool casefold_name(const std::string &name, std::string *folded)
{
	char buf[1024];
	int n = zid4img_casefold(name.data(), name.size(), buf, sizeof(buf));

	// On failure *folded keeps its old contents.
	if (n < 0)
		return false;
	folded->assign(buf, (size_t)n);
	return true;
}

} // namespace zid4img
