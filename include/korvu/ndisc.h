/* IPv6 neighbour discovery: the neighbour table of IPv6 next hops. */
#pragma once

#include <korvu/neighbour.h>

struct in6_addr;

extern "C" {
extern struct neigh_table nd_tbl;
/* A neighbour solicitation for solicit, to daddr, from saddr or a chosen
 * source when NULL. */
void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr, u64 nonce);
}
