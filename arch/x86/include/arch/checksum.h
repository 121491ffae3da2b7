/* The Internet checksum (one's-complement sums of 16-bit words). */
#pragma once

#include <korvu/types.h>

/* A 32-bit partial sum, and a final 16-bit checksum. */
typedef u32 __wsum;
typedef u16 __sum16;

/* a + b with the carry added back in (one's-complement addition). */
static inline u64 csum_add64_carry(u64 a, u64 b)
{
	u64 r;
	bool carry = __builtin_add_overflow(a, b, &r);

	return r + carry;
}

static inline u32 csum_add32_carry(u32 a, u32 b)
{
	u32 r;
	bool carry = __builtin_add_overflow(a, b, &r);

	return r + carry;
}

/* Folds a partial sum to 16 bits with end-around carry, complemented. */
static inline __sum16 csum_fold(__wsum sum)
{
	u32 s = (sum & 0xffff) + (sum >> 16);

	s = (s & 0xffff) + (s >> 16);
	return (__sum16)~s;
}

/* The partial sum of the IPv4 pseudo-header (addresses in network
 * order, length and protocol in host order) added to sum. */
static inline __wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, __wsum sum)
{
	u64 s = (u64)sum + saddr + daddr + __builtin_bswap32(len + proto);

	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return (__wsum)s;
}

static inline __sum16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

extern "C" {
__wsum csum_partial(const void *buff, int len, __wsum sum);
__sum16 ip_compute_csum(const void *buff, int len);
__sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, __wsum sum);
__wsum csum_partial_copy_generic(const void *src, void *dst, int len);
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len);
__wsum csum_and_copy_from_user(const void *src, void *dst, int len);
__wsum csum_and_copy_to_user(const void *src, void *dst, int len);
}
