// SipHash-2-4 with a 128-bit key and 64-bit output, as published by
// Aumasson and Bernstein: two compression rounds per 8-byte word, four
// finalisation rounds.
#include <korvu/siphash.h>
#include <korvu/string.h>

static inline u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

#define SIPROUND                                                                       \
	do {                                                                           \
		v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);            \
		v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;                                \
		v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;                                \
		v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);            \
	} while (0)

extern "C" {

u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	const u8 *in = (const u8 *)data;
	const u8 *end = in + len - (len % 8);
	u64 v0 = 0x736f6d6570736575ULL ^ key->key[0];
	u64 v1 = 0x646f72616e646f6dULL ^ key->key[1];
	u64 v2 = 0x6c7967656e657261ULL ^ key->key[0];
	u64 v3 = 0x7465646279746573ULL ^ key->key[1];
	u64 b = ((u64)len) << 56;

	for (; in != end; in += 8) {
		u64 m;

		memcpy(&m, in, 8);
		v3 ^= m;
		SIPROUND;
		SIPROUND;
		v0 ^= m;
	}
	for (size_t i = 0; i < len % 8; i++)
		b |= (u64)in[i] << (8 * i);

	v3 ^= b;
	SIPROUND;
	SIPROUND;
	v0 ^= b;
	v2 ^= 0xff;
	SIPROUND;
	SIPROUND;
	SIPROUND;
	SIPROUND;
	return (v0 ^ v1) ^ (v2 ^ v3);
}

u64 siphash_1u64(u64 first, const siphash_key_t *key) { return siphash(&first, sizeof(first), key); }

} // extern "C"
