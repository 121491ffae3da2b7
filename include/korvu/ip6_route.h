/* IPv6 route cache entries and route lookups as other code calls them:
 * entries made from FIB results, their per-CPU copies and exceptions,
 * input and output lookups, path-MTU and redirect updates, and the
 * reactions to device events. */
#pragma once

#include <korvu/dst.h>
#include <korvu/flow.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

struct net;
struct sock;
struct sk_buff;
struct pernet_operations;
struct notifier_block;
struct seq_file;
struct ctl_table;
struct work_struct;
struct inet6_ifaddr;
struct neighbour;
struct flow_keys;

/* The router preference in route flags, as advertisements carry it. */
#define RTF_PREF(pref) ((pref) << 27)
#define RTF_PREF_MASK 0x18000000

/* What a next hop's score can be besides a non-negative rank. */
enum rt6_nud_state {
	RT6_NUD_FAIL_HARD = -3,
	RT6_NUD_FAIL_PROBE = -2,
	RT6_NUD_FAIL_DO_RR = -1,
	RT6_NUD_SUCCEED = 1,
};

/* One cached route for one destination (and source), hung off the next
 * hop whose route it refines. */
struct rt6_exception_bucket {
	struct hlist_head chain;
	int depth;
};

struct rt6_exception {
	struct hlist_node hlist;
	struct rt6_info *rt6i;
	unsigned long stamp;
	struct rcu_head rcu;
};

#define FIB6_EXCEPTION_BUCKET_SIZE_SHIFT 10
#define FIB6_EXCEPTION_BUCKET_SIZE (1 << FIB6_EXCEPTION_BUCKET_SIZE_SHIFT)
#define FIB6_MAX_DEPTH 5

/* The argument of the per-next-hop match of a nexthop object's paths. */
struct fib6_nh_frl_arg {
	u32 flags;
	int oif;
	int strict;
	int *mpri;
	bool *do_rr;
	struct fib6_nh *nh;
};

/* The argument of fib6_nh_del_cached_rt: the request and its entry. */
struct fib6_nh_del_cached_rt_arg {
	struct fib6_config *cfg;
	struct fib6_info *f6i;
};

extern "C" {
/* Sets a next hop up from a route request: device, gateway, per-CPU
 * slots. */
int fib6_nh_init(struct net *net, struct fib6_nh *fib6_nh, struct fib6_config *cfg, gfp_t gfp_flags,
		 struct netlink_ext_ack *extack);
extern struct pernet_operations ip6_route_net_ops;
extern struct dst_ops ip6_dst_ops_template;
extern struct dst_ops ip6_dst_blackhole_ops;

/* Entries and their operations. */
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags);
void rt6_info_init(struct rt6_info *rt);
void ip6_rt_copy_init(struct rt6_info *rt, const struct fib6_result *res);
bool rt6_check_expired(const struct rt6_info *rt);
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig);
u32 ip6_mtu_from_fib6(const struct fib6_result *res, const struct in6_addr *daddr, const struct in6_addr *saddr);
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie);
unsigned int ip6_mtu(const struct dst_entry *dst);
unsigned int ip6_default_advmss(const struct dst_entry *dst);
void ip6_dst_destroy(struct dst_entry *dst);
void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
void ip6_negative_advice(struct sock *sk, struct dst_entry *dst);
void ip6_link_failure(struct sk_buff *skb);
void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
struct neighbour *ip6_dst_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
struct neighbour *ip6_neigh_lookup(const struct in6_addr *gw, struct net_device *dev, struct sk_buff *skb,
				   const void *daddr);
void ip6_confirm_neigh(const struct dst_entry *dst, const void *daddr);
void ip6_dst_gc(struct dst_ops *ops);
int ip6_pkt_discard(struct sk_buff *skb);
int ip6_pkt_prohibit(struct sk_buff *skb);
int ip6_pkt_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip6_pkt_prohibit_out(struct net *net, struct sock *sk, struct sk_buff *skb);
/* The error a route of this type answers with. */
int ip6_rt_type_to_error(u8 fib6_type);

/* Scoring, probing and multipath spreading. */
int rt6_score_route(const struct fib6_nh *nh, u32 fib6_flags, int oif, int strict);
int rt6_nh_find_match(struct fib6_nh *nh, void *arg);
/* Whether nh may serve the lookup; the best score so far is in *mpri. */
bool find_match(struct fib6_nh *nh, u32 fib6_flags, int oif, int strict, int *mpri, bool *do_rr);
void rt6_probe(struct fib6_nh *fib6_nh);
void rt6_probe_deferred(struct work_struct *w);
u32 rt6_multipath_hash(const struct net *net, const struct flowi6 *fl6, const struct sk_buff *skb,
		       struct flow_keys *flkeys);
void ip6_multipath_l3_keys(const struct sk_buff *skb, struct flow_keys *keys, struct flow_keys *flkeys);

/* Lookups. */
void ip6_route_input(struct sk_buff *skb);
int ipv6_route_input(struct sk_buff *skb);
struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6,
					 const struct sk_buff *skb, int flags);
/* Never NULL: a failed lookup answers a route whose error is set. */
struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags);
struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, const struct sk_buff *skb, int flags);
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
			    const struct sk_buff *skb, int strict);
struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				     const struct sk_buff *skb, int flags);
struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct sk_buff *skb, int flags);
struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
			       const struct sk_buff *skb, int flags);
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct sk_buff *skb, int flags);
struct rt6_info *ip6_create_rt_rcu(const struct fib6_result *res);
struct rt6_info *ip6_rt_cache_alloc(const struct fib6_result *res, const struct in6_addr *daddr,
				    const struct in6_addr *saddr);
bool ip6_hold_safe(struct net *net, struct rt6_info **prt);
struct net_device *ip6_rt_get_dev_rcu(const struct fib6_result *res);
void rt6_uncached_list_add(struct rt6_info *rt);
void rt6_uncached_list_del(struct rt6_info *rt);
void rt6_uncached_list_init(void);
/* Moves the uncached entries of a vanishing device to the blackhole
 * device. */
void rt6_uncached_list_flush_dev(struct net_device *dev);

/* Host routes of the address code and ICMPv6; error pointers on failure. */
struct fib6_info *addrconf_f6i_alloc(struct net *net, struct inet6_dev *idev, const struct in6_addr *addr,
				     bool anycast, gfp_t gfp_flags, struct netlink_ext_ack *extack);
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);

/* Output routes with source selection. */
int ip6_dst_lookup(struct net *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
struct dst_entry *ip6_dst_lookup_flow(struct net *net, const struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst);
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst,
					 bool connected);

/* Exceptions: cached routes for single destinations. */
u32 rt6_exception_hash(const struct in6_addr *dst, const struct in6_addr *src);
int rt6_insert_exception(struct rt6_info *nrt, const struct fib6_result *res);
void rt6_remove_exception(struct rt6_exception_bucket *bucket, struct rt6_exception *rt6_ex);
struct rt6_info *rt6_find_cached_rt(const struct fib6_result *res, const struct in6_addr *daddr,
				    const struct in6_addr *saddr);
int rt6_remove_exception_rt(struct rt6_info *rt);
void rt6_flush_exceptions(struct fib6_info *f6i);
void rt6_age_exceptions(struct fib6_info *f6i, struct fib6_gc_args *gc_args, unsigned long now);
void rt6_do_update_pmtu(struct rt6_info *rt, u32 mtu);
struct rt6_exception *__rt6_find_exception_rcu(struct rt6_exception_bucket **bucket, const struct in6_addr *daddr,
					       const struct in6_addr *saddr);
struct rt6_exception *__rt6_find_exception_spinlock(struct rt6_exception_bucket **bucket,
						    const struct in6_addr *daddr, const struct in6_addr *saddr);
void fib6_nh_flush_exceptions(struct fib6_nh *nh, struct fib6_info *from);
int fib6_nh_remove_exception(const struct fib6_nh *nh, int plen, const struct rt6_info *rt);
int fib6_nh_del_cached_rt(struct fib6_nh *nh, void *arg);
void fib6_nh_age_exceptions(const struct fib6_nh *nh, struct fib6_gc_args *gc_args, unsigned long now);
/* Sets the MTU of the exceptions of nh that carry one, by the rule of a
 * device MTU change. */
void rt6_exceptions_update_pmtu(struct inet6_dev *idev, struct fib6_nh *nh, int mtu);
/* Drops the exceptions of nh that go through gateway. */
void rt6_exceptions_clean_tohost(struct fib6_nh *nh, const struct in6_addr *gateway);
void __ip6_rt_update_pmtu(struct dst_entry *dst, const struct sock *sk, const struct ipv6hdr *iph, u32 mtu,
			  bool confirm_neigh);
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark, kuid_t uid);
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu);
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, kuid_t uid);
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
void rt6_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
bool ip6_redirect_nh_match(const struct fib6_result *res, struct flowi6 *fl6, const struct in6_addr *gw,
			   struct rt6_info **ret);
struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct sk_buff *skb, int flags);
void ip6_sk_dst_store_flow(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6);

/* Routes learnt from router advertisements: the default route through
 * gateway on dev, found or added (each with a reference, or NULL), and
 * one Route Information option of len bytes applied. */
struct fib6_info *rt6_get_dflt_router(struct net *net, const struct in6_addr *addr, struct net_device *dev);
struct fib6_info *rt6_add_dflt_router(struct net *net, const struct in6_addr *gwaddr, struct net_device *dev,
				      unsigned int pref, u32 defrtr_usr_metric, int lifetime);
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr);

/* Start-up, namespaces, tunables and statistics. */
int ip6_route_init(void);
void ip6_route_cleanup(void);
void ip6_route_init_special_entries(void);
int ipv6_inetpeer_init(struct net *net);
int ip6_route_net_init_late(struct net *net);
struct ctl_table *ipv6_route_sysctl_init(struct net *net);
size_t ipv6_route_sysctl_table_size(struct net *net);
int ipv6_sysctl_rtcache_flush(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int rt6_stats_seq_show(struct seq_file *seq, void *v);

/* Route-netlink requests of the IPv6 family. */
struct nlmsghdr;
struct netlink_ext_ack;
int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet6_rtm_getroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);

/* Device and address events. */
void rt6_sync_up(struct net_device *dev, unsigned char nh_flags);
void rt6_sync_down_dev(struct net_device *dev, unsigned long event);
void rt6_disable_ip(struct net_device *dev, unsigned long event);
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);
void rt6_clean_tohost(struct net *net, struct in6_addr *gateway);
/* Deletes the default routes learnt from router advertisements. */
void rt6_purge_dflt_routers(struct net *net);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
int ip6_route_dev_notify(struct notifier_block *nb, unsigned long event, void *ptr);
}

static inline struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	return ip6_route_output_flags(net, sk, fl6, 0);
}

/* The flow's addresses as addresses. */
static inline struct in6_addr *fl6_daddr(struct flowi6 *fl6) { return (struct in6_addr *)fl6->daddr; }
static inline struct in6_addr *fl6_saddr(struct flowi6 *fl6) { return (struct in6_addr *)fl6->saddr; }
static inline const struct in6_addr *fl6_daddr(const struct flowi6 *fl6)
{
	return (const struct in6_addr *)fl6->daddr;
}
static inline const struct in6_addr *fl6_saddr(const struct flowi6 *fl6)
{
	return (const struct in6_addr *)fl6->saddr;
}

/* The next hop a result names, or the entry's own. */
static inline struct fib6_nh *fib6_info_nh(struct fib6_info *f6i) { return f6i->fib6_nh; }

static inline struct rt6_info *dst_rt6_info(struct dst_entry *dst) { return (struct rt6_info *)dst; }

/* The validity cookie of an entry: its serial, else its origin node's. */
static inline bool rt6_get_cookie_safe(const struct fib6_info *f6i, u32 *cookie)
{
	struct fib6_node *fn = rcu_dereference(f6i->fib6_node);
	if (fn) {
		*cookie = (u32)READ_ONCE(fn->fn_sernum);
		return true;
	}
	return false;
}

static inline u32 rt6_get_cookie(const struct rt6_info *rt)
{
	u32 cookie = 0;

	if (rt->sernum)
		return (u32)rt->sernum;
	rcu_read_lock();
	struct fib6_info *from = rcu_dereference(rt->from);
	if (from)
		rt6_get_cookie_safe(from, &cookie);
	rcu_read_unlock();
	return cookie;
}

static inline bool rt6_need_strict(const struct in6_addr *daddr)
{
	return ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}
