/* SipHash-2-4 and its one-compression, three-finalisation sibling used as
 * hsiphash. The fixed-width forms build the message words directly from
 * their arguments. */
#include <korvu/siphash.h>
#include <korvu/string.h>

// Computes keyed hashes of byte strings and of small fixed sets of integers. Each entry point
// seeds a sip_state from the two key words, feeds it 64-bit message words and finishes it once,
// with the template arguments choosing the number of rounds. The siphash forms return all 64 bits,
// the hsiphash forms the low 32. On a little-endian machine a fixed-width form gives the same
// result as the general form over the same bytes.
static inline u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

namespace {

// Lives for one hash: construct it with the key, call word for each message word in order, then
// finish once. finish alters the state, so the object cannot be used for further words.
struct sip_state {
	u64 v0, v1, v2, v3;

	sip_state(u64 k0, u64 k1)
		: v0(0x736f6d6570736575ULL ^ k0), v1(0x646f72616e646f6dULL ^ k1), v2(0x6c7967656e657261ULL ^ k0),
		  v3(0x7465646279746573ULL ^ k1)
	{
	}

	// Each step uses the results of those before it, so the order is part of the hash. The
	// rotation counts all lie between 1 and 63, as rol64 needs: 0 would make it shift by 64.
	inline void round()
	{
		v0 += v1;
		v1 = rol64(v1, 13);
		v1 ^= v0;
		v0 = rol64(v0, 32);
		v2 += v3;
		v3 = rol64(v3, 16);
		v3 ^= v2;
		v0 += v3;
		v3 = rol64(v3, 21);
		v3 ^= v0;
		v2 += v1;
		v1 = rol64(v1, 17);
		v1 ^= v2;
		v2 = rol64(v2, 32);
	}

	// m goes into v3 before the C rounds and into v0 after them; both halves must use the same
	// word.
	template <int C> inline void word(u64 m)
	{
		v3 ^= m;
		for (int i = 0; i < C; i++)
			round();
		v0 ^= m;
	}

	template <int D> inline u64 finish()
	{
		// Marks the change from message words to finalisation, so the closing rounds differ from
		// those of another word.
		v2 ^= 0xff;
		for (int i = 0; i < D; i++)
			round();
		return (v0 ^ v1) ^ (v2 ^ v3);
	}
};

/* The general form: whole little-endian words, then the final word with
 * the length modulo 256 in its top byte. */
template <int C, int D> u64 sip_general(const void *data, size_t len, u64 k0, u64 k1)
{
	const u8 *in = (const u8 *)data;
	const u8 *end = in + len - (len % 8);
	sip_state s(k0, k1);
	// The shift drops all but the low byte of the length: 259 leaves 3 in the top byte.
	u64 b = ((u64)len) << 56;

	for (; in != end; in += 8) {
		u64 m;

		// memcpy allows data of any alignment.
		memcpy(&m, in, 8);
		s.word<C>(m);
	}
	// in now points at the 0 to 7 leftover bytes, which never reach the length byte. For len 11,
	// one whole word is hashed and bytes 8 to 10 fill bits 0 to 23 below the 11.
	for (size_t i = 0; i < len % 8; i++)
		b |= (u64)in[i] << (8 * i);
	s.word<C>(b);
	return s.finish<D>();
}

} // namespace

extern "C" {

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	return sip_general<2, 4>(data, len, key->key[0], key->key[1]);
}

u64 siphash_1u32(u32 first, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<2>((4ULL << 56) | first);
	return s.finish<4>();
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	// first takes the low half because it comes first in memory order; third then shares the last
	// word with the length, 12 bytes.
	s.word<2>((u64)second << 32 | first);
	s.word<2>((12ULL << 56) | third);
	return s.finish<4>();
}

u64 siphash_1u64(u64 first, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<2>(first);
	// Eight bytes fill a whole word, so the length needs a word of its own, just as in sip_general
	// when len % 8 is 0.
	s.word<2>(8ULL << 56);
	return s.finish<4>();
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<2>(first);
	s.word<2>(second);
	s.word<2>(16ULL << 56);
	return s.finish<4>();
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<2>(first);
	s.word<2>(second);
	s.word<2>(third);
	s.word<2>(24ULL << 56);
	return s.finish<4>();
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<2>(first);
	s.word<2>(second);
	s.word<2>(third);
	s.word<2>(forth);
	s.word<2>(32ULL << 56);
	return s.finish<4>();
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	return (u32)sip_general<1, 3>(data, len, key->key[0], key->key[1]);
}

u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<1>((4ULL << 56) | first);
	return (u32)s.finish<3>();
}

u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<1>((u64)second << 32 | first);
	s.word<1>(8ULL << 56);
	return (u32)s.finish<3>();
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<1>((u64)second << 32 | first);
	s.word<1>((12ULL << 56) | third);
	return (u32)s.finish<3>();
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);

	s.word<1>((u64)second << 32 | first);
	s.word<1>((u64)forth << 32 | third);
	s.word<1>(16ULL << 56);
	return (u32)s.finish<3>();
}

} // extern "C"
