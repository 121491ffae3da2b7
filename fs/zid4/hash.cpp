/*
 * Name hashes of hashed directories. The hash is part of the on-disk
 * format: a directory written with one version and seed must be read with
 * the same, byte for byte, so nothing here may change its results.
 */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fscrypt.h>
#include <korvu/sched.h>

#include <korvu/dcache.h>
#include <korvu/slab.h>
#include <korvu/unicode.h>
#include "zid4.h"

#define DELTA 0x9E3779B9u

static inline u32 rol32_(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

static void TEA_transform(u32 buf[4], const u32 in[])
{
	u32 sum = 0;
	u32 b0 = buf[0], b1 = buf[1];
	u32 a = in[0], b = in[1], c = in[2], d = in[3];
	for (int n = 16; n > 0; n--) {
		sum += DELTA;
		b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
		b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
	}
	buf[0] += b0;
	buf[1] += b1;
}

static inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
static inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
static inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

#define ROUND(f, a, b, c, d, x, s) (a = rol32_(a + f(b, c, d) + (x), s))
#define K1 0u
#define K2 0x5A827999u
#define K3 0x6ED9EBA1u

/* MD4 cut to eight input words and three stages. */
static void half_md4_transform(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	ROUND(F, a, b, c, d, in[0] + K1, 3);
	ROUND(F, d, a, b, c, in[1] + K1, 7);
	ROUND(F, c, d, a, b, in[2] + K1, 11);
	ROUND(F, b, c, d, a, in[3] + K1, 19);
	ROUND(F, a, b, c, d, in[4] + K1, 3);
	ROUND(F, d, a, b, c, in[5] + K1, 7);
	ROUND(F, c, d, a, b, in[6] + K1, 11);
	ROUND(F, b, c, d, a, in[7] + K1, 19);

	ROUND(G, a, b, c, d, in[1] + K2, 3);
	ROUND(G, d, a, b, c, in[3] + K2, 5);
	ROUND(G, c, d, a, b, in[5] + K2, 9);
	ROUND(G, b, c, d, a, in[7] + K2, 13);
	ROUND(G, a, b, c, d, in[0] + K2, 3);
	ROUND(G, d, a, b, c, in[2] + K2, 5);
	ROUND(G, c, d, a, b, in[4] + K2, 9);
	ROUND(G, b, c, d, a, in[6] + K2, 13);

	ROUND(H, a, b, c, d, in[3] + K3, 3);
	ROUND(H, d, a, b, c, in[7] + K3, 9);
	ROUND(H, c, d, a, b, in[2] + K3, 11);
	ROUND(H, b, c, d, a, in[6] + K3, 15);
	ROUND(H, a, b, c, d, in[1] + K3, 3);
	ROUND(H, d, a, b, c, in[5] + K3, 9);
	ROUND(H, c, d, a, b, in[0] + K3, 11);
	ROUND(H, b, c, d, a, in[4] + K3, 15);

	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

#undef ROUND
#undef K1
#undef K2
#undef K3

template <typename Byte> static u32 dx_hack_hash(const char *name, int len)
{
	u32 hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
	const Byte *p = (const Byte *)name;
	while (len--) {
		u32 hash = hash1 + (hash0 ^ (u32)((int)*p++ * 7152373));
		if (hash & 0x80000000u)
			hash -= 0x7fffffff;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

/* The pad is built from the whole remaining length, so a name's tail
 * block differs from the same bytes at the start of a shorter name. */
template <typename Byte> static void str2hashbuf(const char *msg, int len, u32 *buf, int num)
{
	u32 pad = (u32)len | ((u32)len << 8);
	pad |= pad << 16;
	u32 val = pad;
	if (len > num * 4)
		len = num * 4;
	const Byte *p = (const Byte *)msg;
	for (int i = 0; i < len; i++) {
		val = (u32)(int)p[i] + (val << 8);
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

extern "C" {

void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num) { str2hashbuf<signed char>(msg, len, buf, num); }

void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num)
{
	str2hashbuf<unsigned char>(msg, len, buf, num);
}

int __zid4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo)
{
	u32 hash, minor_hash = 0;
	u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	u32 in[8];
	const char *p;
	void (*str2hashbuf_fn)(const char *, int, u32 *, int) = str2hashbuf_signed;

	/* A seed of zeros means the default words. */
	if (hinfo->seed) {
		for (int i = 0; i < 4; i++) {
			if (hinfo->seed[i]) {
				memcpy(buf, hinfo->seed, sizeof(buf));
				break;
			}
		}
	}

	switch (hinfo->hash_version) {
	case DX_HASH_LEGACY_UNSIGNED:
		hash = dx_hack_hash<unsigned char>(name, len);
		break;
	case DX_HASH_LEGACY:
		hash = dx_hack_hash<signed char>(name, len);
		break;
	case DX_HASH_HALF_MD4_UNSIGNED:
		str2hashbuf_fn = str2hashbuf_unsigned;
		[[fallthrough]];
	case DX_HASH_HALF_MD4:
		p = name;
		while (len > 0) {
			str2hashbuf_fn(p, len, in, 8);
			half_md4_transform(buf, in);
			len -= 32;
			p += 32;
		}
		minor_hash = buf[2];
		hash = buf[1];
		break;
	case DX_HASH_TEA_UNSIGNED:
		str2hashbuf_fn = str2hashbuf_unsigned;
		[[fallthrough]];
	case DX_HASH_TEA:
		p = name;
		while (len > 0) {
			str2hashbuf_fn(p, len, in, 4);
			TEA_transform(buf, in);
			len -= 16;
			p += 16;
		}
		hash = buf[0];
		minor_hash = buf[1];
		break;
	case DX_HASH_SIPHASH: {
		if (!fscrypt_has_encryption_key(dir)) {
			__zid4_warning_inode(dir, __func__, __LINE__, "Siphash requires key");
			return -1;
		}
		struct qstr qname = QSTR_INIT(name, (u32)len);
		u64 combined = fscrypt_fname_siphash(dir, &qname);
		hash = (u32)(combined >> 32);
		minor_hash = (u32)combined;
		break;
	}
	default:
		hinfo->hash = 0;
		hinfo->minor_hash = 0;
		__zid4_warning(dir->i_sb, __func__, __LINE__, "invalid/unsupported hash tree version %u",
			       hinfo->hash_version);
		return -EINVAL;
	}
	hash &= ~1u;
	/* 0xFFFFFFFE >> 1 is the end-of-directory position. */
	if (hash == (ZID4_HTREE_EOF_32BIT << 1))
		hash = (ZID4_HTREE_EOF_32BIT - 1) << 1;
	hinfo->hash = hash;
	hinfo->minor_hash = minor_hash;
	return 0;
}

/* Names in a case-folded directory are hashed folded, so that every
 * spelling lands in the same leaf; a name that does not fold is hashed as
 * stored. */
int zid4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo)
{
	if (len && (dir->i_flags & S_CASEFOLD) && dir->i_sb->s_encoding) {
		const struct qstr qstr = QSTR_LEN(name, (u32)len);
		unsigned char *buf = (unsigned char *)kzalloc(PATH_MAX, GFP_NOFS);
		int dlen, r;

		if (!buf)
			return -ENOMEM;
		dlen = utf8_casefold((const struct unicode_map *)dir->i_sb->s_encoding, &qstr, buf, PATH_MAX);
		if (dlen >= 0) {
			r = __zid4fs_dirhash(dir, (const char *)buf, dlen, hinfo);
			kfree(buf);
			return r;
		}
		kfree(buf);
	}
	return __zid4fs_dirhash(dir, name, len, hinfo);
}

} // extern "C"
