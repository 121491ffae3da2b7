/* Destination-cache entries: a route or another way out, held by packets
 * and cached by sockets. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <uapi/korvu/rtnetlink.h>
#include <korvu/types.h>

struct dst_entry;
struct xfrm_state;
struct lwtunnel_state;

struct dst_ops {
	unsigned short family;
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	void (*negative_advice)(struct sock *sk, struct dst_entry *dst);
};

#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK -1
#define DST_OBSOLETE_KILL -2

struct dst_entry {
	struct net_device *dev;
	struct dst_ops *ops;
	unsigned long _metrics;
	unsigned long expires;
	struct xfrm_state *xfrm;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	unsigned short flags;
	short obsolete;
	unsigned short header_len;
	unsigned short trailer_len;
	atomic_t __rcuref;
	int __use;
	unsigned long lastuse;
	struct rcu_head rcu_head;
	short error;
	struct lwtunnel_state *lwtstate;
};

/* Route metrics by metric number minus one; entries without metrics of
 * their own share dst_default_metrics. */
struct dst_metrics {
	u32 metrics[RTAX_MAX];
	refcount_t refcnt;
};

extern "C" {
extern const struct dst_metrics dst_default_metrics;
void dst_release(struct dst_entry *dst);
bool dst_hold_safe(struct dst_entry *dst);
struct dst_entry *dst_clone(struct dst_entry *dst);
u32 dst_metric_raw(const struct dst_entry *dst, int metric);
bool dst_xfrm_offload_ok(struct dst_entry *dst);
}
