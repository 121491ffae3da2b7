/* The hash of a path-name component.
 *
 * A two-word state (x, y) mixes eight little-endian bytes per step and is
 * folded to 32 bits at the end; the salt (the parent dentry's address)
 * seeds y, so the same name in two directories lands in two buckets. A
 * partial last word is zero-padded: bytes past the end never count. The
 * path walk scans components with the same mix and must agree with both
 * functions here bit for bit. */
#include <korvu/stringhash.h>

namespace {

constexpr u64 golden_ratio_64 = 0x61C8864680B583EBull;

inline u64 rol64(u64 v, unsigned int s) { return (v << s) | (v >> (64 - s)); }

struct hash_state {
	u64 x;
	u64 y;

	void mix(u64 a)
	{
		x ^= a;
		y ^= x;
		x = rol64(x, 12);
		x += y;
		y = rol64(y, 45);
		y *= 9;
	}

	u32 fold() const
	{
		u64 t = y ^ (x * golden_ratio_64);
		return (u32)((t * golden_ratio_64) >> 32);
	}
};

/* Eight bytes as a little-endian word. */
inline u64 load_word(const unsigned char *p)
{
	u64 v = 0;
	for (unsigned int i = 0; i < 8; i++)
		v |= (u64)p[i] << (8 * i);
	return v;
}

/* The first n (< 8) bytes as a word, the rest zero. Reads only those n
 * bytes, so a name ending at the edge of a mapping is safe. */
inline u64 load_partial(const unsigned char *p, unsigned int n)
{
	u64 v = 0;
	for (unsigned int i = 0; i < n; i++)
		v |= (u64)p[i] << (8 * i);
	return v;
}

} // namespace

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
	const unsigned char *p = (const unsigned char *)name;
	hash_state h{0, (u64)(unsigned long)salt};

	for (; len >= 8; len -= 8, p += 8)
		h.mix(load_word(p));
	if (len)
		h.x ^= load_partial(p, len);
	return h.fold();
}

u64 hashlen_string(const void *salt, const char *name)
{
	const unsigned char *p = (const unsigned char *)name;
	hash_state h{0, (u64)(unsigned long)salt};
	u64 len = 0;

	for (;;) {
		/* Bytes before this word's first NUL; 8 if it has none. */
		unsigned int n = 0;
		while (n < 8 && p[n])
			n++;
		if (n < 8) {
			h.x ^= load_partial(p, n);
			len += n;
			break;
		}
		h.mix(load_word(p));
		p += 8;
		len += 8;
	}
	return hashlen_create(h.fold(), len);
}
