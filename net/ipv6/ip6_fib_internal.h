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

extern "C" {
/* The namespace's next serial number: positive, never 0. */
int fib6_new_sernum(struct net *net);
/* Scans a chain from start up to nomatch for the best entry of metric;
 * with cont, stops at the first entry of another metric and leaves it
 * there. */
void __find_rr_leaf(struct fib6_info *start, struct fib6_info *nomatch, u32 metric, struct fib6_result *res,
		    struct fib6_info **cont, int oif, int strict, bool *do_rr, int *mpri);
}

static inline void fib6_remove_gc_list(struct fib6_info *f6i)
{
	if (!hlist_unhashed(&f6i->gc_link))
		hlist_del_init(&f6i->gc_link);
}
