/* Destination-cache entries: a route or another way out, held by packets
 * and cached by sockets. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/percpu_counter.h>
#include <korvu/rcuref.h>
#include <korvu/refcount.h>
#include <korvu/list.h>
#include <uapi/korvu/rtnetlink.h>
#include <korvu/types.h>

struct dst_entry;
struct xfrm_state;
struct lwtunnel_state;

struct neighbour;
struct kmem_cache;

struct dst_ops {
	unsigned short family;
	unsigned int gc_thresh;
	void (*gc)(struct dst_ops *ops);
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	unsigned int (*default_advmss)(const struct dst_entry *dst);
	unsigned int (*mtu)(const struct dst_entry *dst);
	u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
	void (*destroy)(struct dst_entry *dst);
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev);
	void (*negative_advice)(struct sock *sk, struct dst_entry *dst);
	void (*link_failure)(struct sk_buff *skb);
	void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
	void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
	int (*local_out)(struct net *net, struct sock *sk, struct sk_buff *skb);
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
	void (*confirm_neigh)(const struct dst_entry *dst, const void *daddr);
	struct kmem_cache *kmem_cachep;
	struct percpu_counter pcpuc_entries;
};

#define DST_NOXFRM 0x0002
#define DST_NOPOLICY 0x0004
#define DST_NOCOUNT 0x0008
#define DST_XFRM_QUEUE 0x0040 /* an IPsec placeholder that queues until its states exist */
#define DST_METADATA 0x0080

#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK -1
#define DST_OBSOLETE_KILL -2

/* The low bits of _metrics: the array is shared read-only, or is a
 * counted dst_metrics block. */
#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_REFCOUNTED 0x2UL
#define DST_METRICS_FLAGS 0x3UL

struct uncached_list;

struct dst_entry {
	union {
		struct net_device *dev;
		struct net_device __rcu *dev_rcu;
	};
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
	rcuref_t __rcuref;
	int __use;
	unsigned long lastuse;
	struct rcu_head rcu_head;
	short error;
	short __pad;
	u32 tclassid;
	struct list_head rt_uncached;
	struct uncached_list *rt_uncached_list;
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
extern struct dst_ops dst_blackhole_ops;
void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_obsolete, unsigned short flags);
void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_obsolete,
	      unsigned short flags);
/* Takes a reference on an entry known to be alive; one already released
 * is a warning. */
void dst_hold(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
/* For entries no RCU reader can see: the last reference frees at once. */
void dst_release_immediate(struct dst_entry *dst);
void dst_dev_put(struct dst_entry *dst);
int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int dst_discard(struct sk_buff *skb);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
struct dst_entry *dst_blackhole_check(struct dst_entry *dst, u32 cookie);
u32 *dst_blackhole_cow_metrics(struct dst_entry *dst, unsigned long old);
struct neighbour *dst_blackhole_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
void dst_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
			       bool confirm_neigh);
void dst_blackhole_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
unsigned int dst_blackhole_mtu(const struct dst_entry *dst);
bool dst_hold_safe(struct dst_entry *dst);
struct dst_entry *dst_clone(struct dst_entry *dst);
u32 dst_metric_raw(const struct dst_entry *dst, int metric);
bool dst_xfrm_offload_ok(struct dst_entry *dst);
}

/* The metrics array an entry reads, without the flag bits. */
static inline u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
	return (u32 *)(dst->_metrics & ~DST_METRICS_FLAGS);
}

static inline bool dst_metrics_read_only(const struct dst_entry *dst)
{
	return dst->_metrics & DST_METRICS_READ_ONLY;
}

/* A private copy of the metrics to write, or NULL when none can be had. */
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
	unsigned long p = dst->_metrics;

	if (p & DST_METRICS_READ_ONLY)
		return dst->ops->cow_metrics(dst, p);
	return (u32 *)(p & ~DST_METRICS_FLAGS);
}

static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src_metrics, bool read_only)
{
	dst->_metrics = (unsigned long)src_metrics | (read_only ? DST_METRICS_READ_ONLY : 0);
}

static inline u32 dst_metric(const struct dst_entry *dst, int metric) { return dst_metric_raw(dst, metric); }
/* The path MTU of the route, as its kind computes it. */
static inline u32 dst_mtu(const struct dst_entry *dst)
{
	if (dst->ops && dst->ops->mtu)
		return dst->ops->mtu(dst);
	return dst_metric(dst, RTAX_MTU);
}

/* The MSS to advertise over the route: its metric, else its kind's. */
static inline u32 dst_metric_advmss(const struct dst_entry *dst)
{
	u32 advmss = dst_metric(dst, RTAX_ADVMSS);

	if (!advmss && dst->ops && dst->ops->default_advmss)
		advmss = dst->ops->default_advmss(dst);
	return advmss;
}
