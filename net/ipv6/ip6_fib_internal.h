/* What the FIB tree's files and tests share beyond <korvu/ipv6.h>. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/string.h>

/* Bit b of an address; a /128 node tests no bit and has no children. */
static inline int ipv6_addr_bit_set(const struct in6_addr *addr, unsigned int b)
{
	if (b >= 128)
		return 0;
	return (addr->s6_addr[b / 8] >> (7 - b % 8)) & 1;
}

/* Caller holds the table lock. */
#define FIB6_SUBTREE(fn) (rcu_dereference_protected((fn)->subtree, 1))
