#pragma once
/* What the family-independent netfilter code asks of IPv6: routing a
 * packet again after a hook rewrote it, and IPv6's operations record. */
#include <korvu/netfilter.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

struct sk_buff;
struct net;
struct sock;
struct nf_queue_entry;
struct in6_addr;

/* What a packet queued to user space from the local-out hook was routed
 * by; a verdict that changed any of it routes the packet again. */
struct ip6_rt_info {
	struct in6_addr daddr;
	struct in6_addr saddr;
	u32 mark;
};

struct nf_ipv6_ops {
	void (*route_input)(struct sk_buff *skb);
	int (*fragment)(struct net *net, struct sock *sk, struct sk_buff *skb,
			int (*output)(struct net *, struct sock *, struct sk_buff *));
	int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
};

extern "C" {

/* Published by ipv6_netfilter_init, read under RCU; NULL without IPv6. */
extern const struct nf_ipv6_ops __rcu *nf_ipv6_ops;

int ip6_route_me_harder(struct net *net, struct sock *sk_partial, struct sk_buff *skb);
int ipv6_netfilter_init(void);
void ipv6_netfilter_fini(void);

} // extern "C"
