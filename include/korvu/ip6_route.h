/* IPv6 route lookups as other code calls them. */
#pragma once

#include <korvu/dst.h>
#include <korvu/flow.h>
#include <korvu/types.h>

struct net;
struct sock;
struct pernet_operations;
struct fib6_info;
struct fib6_nh;
struct fib6_gc_args;
struct flow_keys;
struct sk_buff;

/* Next-hop scores below zero. */
enum rt6_nud_state {
	RT6_NUD_FAIL_HARD = -3,
	RT6_NUD_FAIL_PROBE = -2,
	RT6_NUD_FAIL_DO_RR = -1,
	RT6_NUD_SUCCEED = 1,
};

extern "C" {
/* A namespace's route state: its null entry. */
extern struct pernet_operations ip6_route_net_ops;
/* Ages an entry's cached exception routes; each live one adds to
 * gc_args->more. */
void rt6_age_exceptions(struct fib6_info *f6i, struct fib6_gc_args *gc_args, unsigned long now);
/* How good a next hop is for a lookup: rt6_nud_state below zero. */
int rt6_score_route(const struct fib6_nh *nh, u32 fib6_flags, int oif, int strict);
/* Asks, rate-limited, whether a next hop's router is still there. */
void rt6_probe(struct fib6_nh *nh);
/* The 31-bit multipath hash of a flow; skb and flkeys may be NULL. */
u32 rt6_multipath_hash(const struct net *net, const struct flowi6 *fl6, const struct sk_buff *skb,
		       struct flow_keys *flkeys);
/* Never NULL: a failed lookup answers a route whose error is set. */
struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags);
/* Attaches the input route of a received packet. */
void ip6_route_input(struct sk_buff *skb);
}

static inline struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	return ip6_route_output_flags(net, sk, fl6, 0);
}
