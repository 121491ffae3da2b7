/* IPv4 route cache entries: what a packet carries about where it goes,
 * the per-next-hop caches that keep them, the exceptions learned per
 * destination, and the input and output lookups that hand them out. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/dst.h>
#include <korvu/flow.h>
#include <korvu/inetdevice.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu-defs.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/in_route.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/rtnetlink.h>

struct fib_nh_common;
struct fib_result;
struct fib_info;
struct sock;

struct rtable {
	struct dst_entry dst;
	int rt_genid;
	u32 rt_flags;
	u16 rt_type;
	u8 rt_is_input;
	u8 rt_uses_gateway;
	int rt_iif;
	u8 rt_gw_family;
	union {
		__be32 rt_gw4;
		struct in6_addr rt_gw6;
	};
	u32 rt_mtu_locked : 1, rt_pmtu : 31;
};
static_assert(offsetof(struct rtable, dst) == 0);

/* What was learned about one destination behind one next hop. */
struct fib_nh_exception {
	struct fib_nh_exception __rcu *fnhe_next;
	int fnhe_genid;
	__be32 fnhe_daddr;
	u32 fnhe_pmtu;
	bool fnhe_mtu_locked;
	__be32 fnhe_gw;
	unsigned long fnhe_expires;
	struct rtable __rcu *fnhe_rth_input;
	struct rtable __rcu *fnhe_rth_output;
	unsigned long fnhe_stamp;
	struct rcu_head rcu;
};

struct fnhe_hash_bucket {
	struct fib_nh_exception __rcu *chain;
};

#define FNHE_HASH_SHIFT 11
#define FNHE_HASH_SIZE (1 << FNHE_HASH_SHIFT)
#define FNHE_RECLAIM_DEPTH 5

/* One CPU's entries that sit in no cache slot, so that a departing
 * device can find them. */
struct uncached_list {
	spinlock_t lock;
	struct list_head head;
};

struct rt_cache_stat {
	u32 in_slow_tot;
	u32 in_slow_mc;
	u32 in_no_route;
	u32 in_brd;
	u32 in_martian_dst;
	u32 in_martian_src;
	u32 out_slow_tot;
	u32 out_slow_mc;
};

DECLARE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
#define RT_CACHE_STAT_INC(field) this_cpu_inc(rt_cache_stat.field)

static inline struct rtable *dst_rtable(const struct dst_entry *dst) { return (struct rtable *)dst; }
static inline struct rtable *skb_rtable(const struct sk_buff *skb) { return dst_rtable(skb_dst(skb)); }
/* The interface a packet arrived on as its input route saw it. */
static inline int inet_iif(const struct sk_buff *skb)
{
	const struct rtable *rt = skb_rtable(skb);

	return rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
}

static inline bool rt_is_input_route(const struct rtable *rt) { return rt->rt_is_input != 0; }
static inline bool rt_is_output_route(const struct rtable *rt) { return rt->rt_is_input == 0; }

/* The address the next hop of rt answers for: its gateway, or daddr. */
static inline __be32 rt_nexthop(const struct rtable *rt, __be32 daddr)
{
	if (rt->rt_gw_family == AF_INET)
		return rt->rt_gw4;
	return daddr;
}

static inline int fnhe_genid(const struct net *net) { return atomic_read(&net->fnhe_genid); }
static inline void fnhe_genid_bump(struct net *net) { atomic_inc(&net->fnhe_genid); }

/* A reply sent without a socket carries the mark of what it answers
 * only when the namespace reflects marks. */
static inline u32 IP4_REPLY_MARK(const struct net *net, u32 mark)
{
	return READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? mark : 0;
}

static inline void ip_rt_put(struct rtable *rt)
{
	if (rt)
		dst_release(&rt->dst);
}

extern "C" {
extern struct dst_ops ipv4_dst_ops;
extern struct dst_ops ipv4_dst_blackhole_ops;

struct rtable *rt_dst_alloc(struct net_device *dev, u32 flags, u16 type, bool noxfrm);
struct rtable *rt_dst_clone(struct net_device *dev, struct rtable *rt);
struct rtable *ip_route_output_key_hash(struct net *net, struct flowi4 *flp, const struct sk_buff *skb);
struct rtable *ip_route_output_key_hash_rcu(struct net *net, struct flowi4 *flp, struct fib_result *res,
					    const struct sk_buff *skb);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, const struct sock *sk);
struct fib_nh_exception *find_exception(struct fib_nh_common *nhc, __be32 daddr);
void update_or_create_fnhe(struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
			   unsigned long expires);
void fnhe_update_pmtu(struct fib_nh_exception *fnhe, u32 mtu, u32 orig_mtu);
void rt_cache_flush(struct net *net);
void ip_rt_multicast_event(struct in_device *in_dev);
void rt_flush_dev(struct net_device *dev);
void rt_add_uncached_list(struct rtable *rt);
void rt_del_uncached_list(struct rtable *rt);
struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
void ipv4_dst_destroy(struct dst_entry *dst);

/* Route entry operations. */
unsigned int ipv4_mtu(const struct dst_entry *dst);
unsigned int ipv4_default_advmss(const struct dst_entry *dst);
u32 *ipv4_cow_metrics(struct dst_entry *dst, unsigned long old);
void ipv4_negative_advice(struct sock *sk, struct dst_entry *dst);
void ipv4_link_failure(struct sk_buff *skb);
struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
void ipv4_confirm_neigh(const struct dst_entry *dst, const void *daddr);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
u32 ip_mtu_from_fib_result(struct fib_result *res, __be32 daddr);
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);

/* Input lookup. */
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev);
int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			struct fib_result *res);
int ip_route_use_hint(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
		      const struct sk_buff *hint);
int ip_mc_validate_source(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			  struct in_device *in_dev, u32 *itag);
int ip_error(struct sk_buff *skb);
int ip_rt_bug(struct net *net, struct sock *sk, struct sk_buff *skb);

/* Redirects and path MTU learned from ICMP, and redirects sent while
 * forwarding. The settings are global (jiffies where a time). */
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_gc_timeout;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
void ip_rt_send_redirect(struct sk_buff *skb);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u8 protocol);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu);
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u8 protocol);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);

/* Route queries: RTM_GETROUTE's handler, the route message of one
 * entry, and the exceptions of a route for a dump of cloned routes. */
struct netlink_callback;
struct netlink_ext_ack;
struct nlmsghdr;
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rt_fill_info(struct net *net, __be32 dst, __be32 src, struct rtable *rt, u32 table_id, u8 dscp,
		 struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq, unsigned int flags);
int fib_dump_info_fnhe(struct sk_buff *skb, struct netlink_callback *cb, u32 table_id, struct fib_info *fi,
		       int *fa_index, int fa_start, unsigned int flags);

/* Frees a departing next hop's exceptions and the entries bound to them;
 * no reader can reach the next hop any more. */
void free_nh_exceptions(struct fib_nh_common *nhc);
/* Passes a device MTU change to every exception of a next hop. */
void fnhe_update_nhc_pmtu(struct fib_nh_common *nhc, u32 mtu, u32 orig_mtu);
}

/* Shared by the input and output lookups. */
bool rt_cache_valid(const struct rtable *rt);
bool rt_cache_route(struct fib_nh_common *nhc, struct rtable *rt);
void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res, struct fib_nh_exception *fnhe,
		    struct fib_info *fi, u16 type, u32 itag, const bool do_cache);
/* The exception bucket of daddr (SipHash under a boot-time key, folded
 * to FNHE_HASH_SHIFT bits). */
u32 fnhe_hashfun(__be32 daddr);
/* Start-up of the route cache, then of addresses and the FIB. */
void ip_rt_init(void);
/* Registers net/ipv4/route in every namespace. */
int ip_rt_sysctl_init(void);
extern "C" {
/* The global settings under net/ipv4/route, once, at the family's
 * start. */
void ip_static_sysctl_init(void);
}

/* Parts of the start-up: the identification counters, the per-class
 * accounting records, and the per-namespace /proc files. */
void ip_idents_init(void);
void ip_rt_acct_init(void);
int ip_rt_proc_init(void);

/* Traffic of one route class on one CPU: out by the class's low byte,
 * in by its third byte. */
struct ip_rt_acct {
	u32 o_bytes;
	u32 o_packets;
	u32 i_bytes;
	u32 i_packets;
};
extern struct ip_rt_acct __percpu *ip_rt_acct;

/* The ICMP destination-unreachable code for an unreachable route's error,
 * or -1 when such a route sends nothing; see ip_error. */
int ip_error_icmp_code(int error);

/* Kinds of martian address; see ip_route_input_slow. */
enum class martian_kind { none, source, destination, broadcast };
martian_kind ip_route_classify(__be32 daddr, __be32 saddr, bool route_localnet);

static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	return ip_route_output_flow(net, flp, nullptr);
}
