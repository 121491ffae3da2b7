/* What the FIB tree's files and tests share: prefix arithmetic on 64-bit
 * halves of addresses, bit b counted from the most significant bit of the
 * first byte (network order). */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/ip6_fib.h>
#include <korvu/string.h>

static inline u64 ipv6_addr_half(const struct in6_addr *a, int i)
{
	u64 v;
	memcpy(&v, &a->s6_addr[8 * i], sizeof(v));
	return be64_to_cpu((__force __be64)v);
}

static inline bool ipv6_addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
	return ipv6_addr_half(a, 0) == ipv6_addr_half(b, 0) && ipv6_addr_half(a, 1) == ipv6_addr_half(b, 1);
}

/* Whether the first plen bits (0..128) agree. */
static inline bool ipv6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, unsigned int plen)
{
	for (int i = 0; i < 2 && plen; i++) {
		const unsigned int n = plen < 64 ? plen : 64;
		const u64 mask = n == 64 ? ~0ULL : ~(~0ULL >> n);
		if ((ipv6_addr_half(a, i) ^ ipv6_addr_half(b, i)) & mask)
			return false;
		plen -= n;
	}
	return true;
}

/* The first bit in which a and b differ; 128 when they are equal. */
static inline int ipv6_addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
	for (int i = 0; i < 2; i++) {
		const u64 x = ipv6_addr_half(a, i) ^ ipv6_addr_half(b, i);
		if (x)
			return 64 * i + __builtin_clzll(x);
	}
	return 128;
}

/* Bit b of an address; a /128 node tests no bit and has no children. */
static inline int ipv6_addr_bit_set(const struct in6_addr *addr, unsigned int b)
{
	if (b >= 128)
		return 0;
	return (addr->s6_addr[b / 8] >> (7 - b % 8)) & 1;
}

/* Caller holds the table lock. */
#define FIB6_SUBTREE(fn) (rcu_dereference_protected((fn)->subtree, 1))
