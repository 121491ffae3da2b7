/* Per-remote-host records that keep rate limits and redirect state
 * between packets, found without locks and reclaimed by the lookups. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/seqlock.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

struct ipv4_addr_key {
	__be32 addr;
	int vif;
};

struct inetpeer_addr {
	/* key overlays both address forms as 32-bit words: an IPv6 address fills all four, while IPv4
	   uses only key[0] (addr) and key[1] (vif). family tells how many words count. */
	union {
		struct ipv4_addr_key a4;
		struct in6_addr a6;
		u32 key[4];
	};
	u16 family;
};

struct inet_peer {
	struct rb_node rb_node;
	u64 hash;
	struct inetpeer_addr daddr;
	u32 metrics[RTAX_MAX];
	u32 rate_tokens;
	u32 n_redirects;
	unsigned long rate_last;
	/* The two share storage, so queueing the record on rcu overwrites rid; rid is usable only
	   before that. */
	union {
		atomic_t rid;
		struct rcu_head rcu;
	};
	u32 dtime;
	refcount_t refcnt;
};

struct inet_peer_base {
	struct rb_root rb_root;
	seqlock_t lock;
	int total;
};

extern "C" {
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(struct inet_peer_base *base);
void inet_initpeers(void);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
}

/* With vif 0 this builds the same key as inet_getpeer_v4(base, ip, 0). */
static inline void inetpeer_set_addr_v4(struct inetpeer_addr *iaddr, __be32 ip)
{
	iaddr->a4.addr = ip;
	iaddr->a4.vif = 0;
	iaddr->family = AF_INET;
}

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif)
{
	struct inetpeer_addr daddr;

	/* key[2] and key[3] stay uninitialised here, so comparing or hashing an AF_INET key must stop
	   after two words. */
	daddr.a4.addr = v4daddr;
	daddr.a4.vif = vif;
	daddr.family = AF_INET;
	return inet_getpeer(base, &daddr);
}
