/* IPv6 route lookups as other code calls them. */
#pragma once

#include <korvu/dst.h>
#include <korvu/flow.h>
#include <korvu/types.h>

struct net;
struct sock;
struct pernet_operations;
struct sk_buff;

extern "C" {
/* A namespace's route state: its null entry. */
extern struct pernet_operations ip6_route_net_ops;
/* Never NULL: a failed lookup answers a route whose error is set. */
struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags);
/* Attaches the input route of a received packet. */
void ip6_route_input(struct sk_buff *skb);
}

static inline struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	return ip6_route_output_flags(net, sk, fl6, 0);
}
