/* IPv6 route lookups: which route cache entry a FIB result is handed out
 * as. An exception for the destination comes first; otherwise the
 * per-CPU copy of the FIB entry's next hop, made on first use on each
 * CPU; a flow whose next hop is known already (and is on-link) gets an
 * uncached clone of its own, so the shared copy never carries another
 * destination.
 *
 * Lookups run under RCU. A per-CPU slot is written only by its CPU with
 * bottom halves off (besides the FIB's exchange to NULL of a dying
 * entry's copies). Entries no FIB entry owns sit on their CPU's uncached
 * list, each list under its own lock with bottom halves off. */
#include <korvu/ip6_route.h>

#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/dst_metadata.h>
#include <korvu/errno.h>
#include <korvu/flow_dissector.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/route.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

DEFINE_PER_CPU(struct uncached_list, rt6_uncached_list);

/* The device type of a multicast-routing register device. */
constexpr unsigned short kArphrdPimreg = 779;

bool rt6_entry_dead(const struct fib6_info *f6i)
{
	return f6i->fib6_nh->nh_common.nhc_flags & RTNH_F_DEAD;
}

void rt6_result_from(struct fib6_result *res, struct fib6_info *f6i, struct fib6_nh *nh)
{
	res->f6i = f6i;
	res->nh = nh;
	res->fib6_flags = f6i->fib6_flags;
	res->fib6_type = f6i->fib6_type;
}

/* The next hop of a nexthop object's path that leaves by oif, or whose
 * device has saddr. */
struct nh_dev_match_arg {
	struct net *net;
	const struct in6_addr *saddr;
	int oif;
	int flags;
	struct fib6_nh *nh;
};

bool rt6_nh_dev_match(struct net *net, struct fib6_nh *nh, const struct in6_addr *saddr, int oif, int flags)
{
	const struct net_device *dev = nh->nh_common.nhc_dev;

	if (nh->nh_common.nhc_flags & RTNH_F_DEAD)
		return false;
	if (oif)
		return dev->ifindex == oif;
	return ipv6_chk_addr(net, saddr, dev, flags & RT6_LOOKUP_F_IFACE);
}

int __rt6_nh_dev_match(struct fib6_nh *nh, void *_arg)
{
	auto *arg = (struct nh_dev_match_arg *)_arg;

	arg->nh = nh;
	return rt6_nh_dev_match(arg->net, nh, arg->saddr, arg->oif, arg->flags);
}

/* The device match of the simple lookup over one node's chain. */
void rt6_device_match(struct net *net, struct fib6_result *res, const struct in6_addr *saddr, int oif, int flags)
{
	struct fib6_info *f6i = res->f6i;

	if (!oif && ipv6_addr_any(saddr)) {
		if (!f6i->nh && !rt6_entry_dead(f6i)) {
			res->nh = f6i->fib6_nh;
			goto out_set;
		}
		if (f6i->nh) {
			res->nh = nullptr;
			goto out_first;
		}
		goto out_null;
	}
	for (struct fib6_info *spf6i = f6i; spf6i; spf6i = rcu_dereference(spf6i->fib6_next)) {
		if (spf6i->nh) {
			struct nh_dev_match_arg arg = {net, saddr, oif, flags, nullptr};
			if (nexthop_for_each_fib6_nh(spf6i->nh, __rt6_nh_dev_match, &arg)) {
				res->f6i = spf6i;
				res->nh = arg.nh;
				goto out_set;
			}
		} else if (rt6_nh_dev_match(net, spf6i->fib6_nh, saddr, oif, flags)) {
			res->f6i = spf6i;
			res->nh = spf6i->fib6_nh;
			goto out_set;
		}
	}
	if (oif && (flags & RT6_LOOKUP_F_IFACE))
		goto out_null;
out_first:
	res->f6i = f6i;
	if (f6i->nh) {
		/* The first path of the object stands for it. */
		struct nh_dev_match_arg arg = {net, saddr, 0, 0, nullptr};
		nexthop_for_each_fib6_nh(f6i->nh, [](struct fib6_nh *nh, void *a) {
			((struct nh_dev_match_arg *)a)->nh = nh;
			return 1;
		}, &arg);
		res->nh = arg.nh;
		res->fib6_flags = f6i->fib6_flags;
		res->fib6_type = f6i->fib6_type;
		if (nexthop_is_blackhole(f6i->nh)) {
			res->fib6_flags |= RTF_REJECT;
			res->fib6_type = RTN_BLACKHOLE;
		}
		return;
	}
	res->nh = f6i->fib6_nh;
	if (rt6_entry_dead(f6i))
		goto out_null;
out_set:
	res->fib6_flags = res->f6i->fib6_flags;
	res->fib6_type = res->f6i->fib6_type;
	return;
out_null:
	res->f6i = net->ipv6.fib6_null_entry;
	res->nh = res->f6i->fib6_nh;
	res->fib6_flags = res->f6i->fib6_flags;
	res->fib6_type = res->f6i->fib6_type;
}

void rt6_record_use(struct rt6_info *rt)
{
	const unsigned long now = jiffies;
	if (READ_ONCE(rt->dst.lastuse) != now) {
		rt->dst.__use++;
		WRITE_ONCE(rt->dst.lastuse, now);
	}
}

/* This CPU's copy of the result's entry, dropping a stale one. */
struct rt6_info *rt6_get_pcpu_route(struct net *net, const struct fib6_result *res)
{
	auto **p = (struct rt6_info **)this_cpu_ptr(res->nh->rt6i_pcpu);
	struct rt6_info *pcpu_rt = READ_ONCE(*p);

	if (pcpu_rt && pcpu_rt->sernum && pcpu_rt->sernum != atomic_read(&net->ipv6.fib6_sernum)) {
		struct rt6_info *prev = xchg(p, nullptr);
		if (prev) {
			dst_dev_put(&prev->dst);
			dst_release(&prev->dst);
		}
		pcpu_rt = nullptr;
	}
	return pcpu_rt;
}

struct rt6_info *rt6_make_pcpu_route(struct net *net, const struct fib6_result *res)
{
	struct fib6_info *f6i = res->f6i;

	if (!fib6_info_hold_safe(f6i))
		return nullptr;
	struct net_device *dev = ip6_rt_get_dev_rcu(res);
	const int flags = (f6i->dst_nocount ? DST_NOCOUNT : 0) | (f6i->dst_nopolicy ? DST_NOPOLICY : 0) | DST_NOCOUNT;
	struct rt6_info *pcpu_rt = ip6_dst_alloc(net, dev, flags);
	if (!pcpu_rt) {
		fib6_info_release(f6i);
		return nullptr;
	}
	ip6_rt_copy_init(pcpu_rt, res);
	pcpu_rt->rt6i_flags |= RTF_PCPU;
	if (f6i->nh)
		pcpu_rt->sernum = atomic_read(&net->ipv6.fib6_sernum);

	auto **p = (struct rt6_info **)this_cpu_ptr(res->nh->rt6i_pcpu);
	struct rt6_info *prev = cmpxchg(p, (struct rt6_info *)nullptr, pcpu_rt);
	BUG_ON(prev);

	if (f6i->fib6_destroying) {
		struct fib6_info *from = xchg((struct fib6_info **)&pcpu_rt->from, nullptr);
		fib6_info_release(from);
	}
	return pcpu_rt;
}

/* What a namespace whose routing never started (IPv6 start-up failed, or
 * never ran) answers: one shared unreachable entry, its first reference
 * never dropped. */
struct dst_entry *unstarted_unreachable(void)
{
	static struct dst_entry unreachable;
	static bool ready;

	if (!READ_ONCE(ready)) {
		dst_init(&unreachable, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		unreachable.error = -ENETUNREACH;
		smp_store_release(&ready, true);
	}
	dst_hold(&unreachable);
	return &unreachable;
}

struct dst_entry *null_entry_held(struct net *net)
{
	dst_hold(&net->ipv6.ip6_null_entry->dst);
	return &net->ipv6.ip6_null_entry->dst;
}

} // namespace

extern "C" {

void rt6_uncached_list_add(struct rt6_info *rt)
{
	struct uncached_list *ul = raw_cpu_ptr(&rt6_uncached_list);

	rt->dst.rt_uncached_list = ul;
	Guard<spinlock_t, Bh> g(&ul->lock);
	list_add_tail(&rt->dst.rt_uncached, &ul->head);
}

void rt6_uncached_list_del(struct rt6_info *rt)
{
	struct uncached_list *ul = rt->dst.rt_uncached_list;

	if (ul) {
		Guard<spinlock_t, Bh> g(&ul->lock);
		list_del_init(&rt->dst.rt_uncached);
	}
}

void rt6_uncached_list_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt6_uncached_list, cpu);
		INIT_LIST_HEAD(&ul->head);
		spin_lock_init(&ul->lock);
	}
}

void rt6_uncached_list_flush_dev(struct net_device *dev)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt6_uncached_list, cpu);
		if (list_empty(&ul->head))
			continue;
		Guard<spinlock_t, Bh> g(&ul->lock);
		struct rt6_info *rt, *safe;
		list_for_each_entry_safe(rt, safe, &ul->head, dst.rt_uncached) {
			struct inet6_dev *rt_idev = rt->rt6i_idev;
			bool changed = false;
			if (rt_idev && rt_idev->dev == dev) {
				rt->rt6i_idev = in6_dev_get(blackhole_netdev);
				in6_dev_put(rt_idev);
				changed = true;
			}
			if (rt->dst.dev == dev) {
				dev_hold(blackhole_netdev);
				rcu_assign_pointer(rt->dst.dev_rcu, blackhole_netdev);
				dev_put(dev);
				changed = true;
			}
			if (changed)
				list_del_init(&rt->dst.rt_uncached);
		}
	}
}

bool ip6_hold_safe(struct net *net, struct rt6_info **prt)
{
	struct rt6_info *rt = *prt;

	if (dst_hold_safe(&rt->dst))
		return true;
	if (net) {
		rt = net->ipv6.ip6_null_entry;
		dst_hold(&rt->dst);
	} else {
		rt = nullptr;
	}
	*prt = rt;
	return false;
}

struct net_device *ip6_rt_get_dev_rcu(const struct fib6_result *res)
{
	struct net_device *dev = res->nh->nh_common.nhc_dev;

	if (res->fib6_flags & (RTF_LOCAL | RTF_ANYCAST)) {
		if (netif_is_l3_slave(dev) && !rt6_need_strict(&res->f6i->fib6_dst.addr)) {
			struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
			if (master)
				dev = master;
		} else if (!netif_is_l3_master(dev)) {
			dev = dev_net(dev)->loopback_dev;
		}
	}
	return dev;
}

struct rt6_info *ip6_create_rt_rcu(const struct fib6_result *res)
{
	struct fib6_info *f6i = res->f6i;
	struct net *net = dev_net(res->nh->nh_common.nhc_dev);

	if (!fib6_info_hold_safe(f6i))
		return (struct rt6_info *)null_entry_held(net);
	const int flags = (f6i->dst_nocount ? DST_NOCOUNT : 0) | (f6i->dst_nopolicy ? DST_NOPOLICY : 0);
	struct rt6_info *nrt = ip6_dst_alloc(net, res->nh->nh_common.nhc_dev, flags);
	if (!nrt) {
		fib6_info_release(f6i);
		return (struct rt6_info *)null_entry_held(net);
	}
	ip6_rt_copy_init(nrt, res);
	return nrt;
}

struct rt6_info *ip6_rt_cache_alloc(const struct fib6_result *res, const struct in6_addr *daddr,
				    const struct in6_addr *saddr)
{
	struct fib6_info *f6i = res->f6i;

	if (!fib6_info_hold_safe(f6i))
		return nullptr;
	struct net_device *dev = ip6_rt_get_dev_rcu(res);
	struct rt6_info *rt = ip6_dst_alloc(dev_net(dev), dev, 0);
	if (!rt) {
		fib6_info_release(f6i);
		return nullptr;
	}
	ip6_rt_copy_init(rt, res);
	rt->rt6i_flags |= RTF_CACHE;
	rt->rt6i_dst.addr = *daddr;
	rt->rt6i_dst.plen = 128;
	if (!(res->fib6_flags & RTF_NONEXTHOP) && !res->nh->nh_common.nhc_gw_family) {
		if (f6i->fib6_dst.plen != 128 && ipv6_addr_equal(&f6i->fib6_dst.addr, daddr))
			rt->rt6i_flags |= RTF_ANYCAST;
		if (rt->rt6i_src.plen && saddr) {
			rt->rt6i_src.addr = *saddr;
			rt->rt6i_src.plen = 128;
		}
	}
	return rt;
}

struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
			       const struct sk_buff *skb, int flags)
{
	struct fib6_result res = {};
	struct rt6_info *rt = nullptr;
	int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);

	if (!ip6_forwarding(net))
		strict |= RT6_LOOKUP_F_REACHABLE;

	rcu_read_lock();
	fib6_table_lookup(net, table, oif, fl6, &res, strict);
	if (res.f6i == net->ipv6.fib6_null_entry)
		goto out;

	fib6_select_path(net, &res, fl6, oif, false, skb, strict);

	rt = rt6_find_cached_rt(&res, fl6_daddr(fl6), fl6_saddr(fl6));
	if (rt)
		goto out;

	if ((fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH) && !res.nh->nh_common.nhc_gw_family) {
		/* The packet's destination may differ from the flow's: a
		 * private clone keeps the shared copy clean. */
		struct rt6_info *uncached = ip6_rt_cache_alloc(&res, fl6_daddr(fl6), nullptr);
		if (uncached) {
			rt6_uncached_list_add(uncached);
			rcu_read_unlock();
			return uncached;
		}
		goto out;
	}

	local_bh_disable();
	rt = rt6_get_pcpu_route(net, &res);
	if (!rt)
		rt = rt6_make_pcpu_route(net, &res);
	local_bh_enable();

out:
	if (!rt)
		rt = net->ipv6.ip6_null_entry;
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		ip6_hold_safe(net, &rt);
	rcu_read_unlock();
	return rt;
}

struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				     const struct sk_buff *skb, int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, skb, flags);
}

struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct sk_buff *skb, int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, skb, flags);
}

struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct sk_buff *skb, int flags)
{
	struct fib6_result res = {};
	struct rt6_info *rt;

	rcu_read_lock();
	struct fib6_node *fn = fib6_node_lookup(&table->tb6_root, fl6_daddr(fl6), fl6_saddr(fl6));
	for (;;) {
		struct fib6_info *leaf = rcu_dereference(fn->leaf);
		if (!leaf) {
			res.f6i = net->ipv6.fib6_null_entry;
			res.nh = res.f6i->fib6_nh;
		} else {
			rt6_result_from(&res, leaf, leaf->nh ? nullptr : leaf->fib6_nh);
			rt6_device_match(net, &res, fl6_saddr(fl6), fl6->flowi6_oif, flags);
		}
		if (res.f6i != net->ipv6.fib6_null_entry)
			break;
		fn = fib6_backtrack(fn, fl6_saddr(fl6));
		if (!fn) {
			rt = net->ipv6.ip6_null_entry;
			dst_hold(&rt->dst);
			goto out;
		}
	}

	if (res.fib6_flags & RTF_REJECT) {
		rt = ip6_create_rt_rcu(&res);
		goto out;
	}
	fib6_select_path(net, &res, fl6, fl6->flowi6_oif, fl6->flowi6_oif != 0, skb, flags);
	rt = rt6_find_cached_rt(&res, fl6_daddr(fl6), fl6_saddr(fl6));
	if (rt) {
		if (ip6_hold_safe(net, &rt))
			rt6_record_use(rt);
	} else {
		rt = ip6_create_rt_rcu(&res);
	}
out:
	rcu_read_unlock();
	return rt;
}

struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, const struct sk_buff *skb, int flags)
{
	return fib6_rule_lookup(net, fl6, skb, flags, ip6_pol_route_lookup);
}

struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
			    const struct sk_buff *skb, int strict)
{
	struct flowi6 fl6 = {};
	int flags = strict ? RT6_LOOKUP_F_IFACE : 0;

	fl6.flowi6_oif = oif;
	memcpy(fl6.daddr, daddr, 16);
	if (saddr) {
		memcpy(fl6.saddr, saddr, 16);
		flags |= RT6_LOOKUP_F_HAS_SADDR;
	}
	struct dst_entry *dst = fib6_rule_lookup(net, &fl6, skb, flags, ip6_pol_route_lookup);
	if (dst->error == 0)
		return (struct rt6_info *)dst;
	dst_release(dst);
	return nullptr;
}

struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6,
					 const struct sk_buff *skb, int flags)
{
	if (rt6_need_strict(fl6_daddr(fl6)) && dev->type != kArphrdPimreg)
		flags |= RT6_LOOKUP_F_IFACE;
	return fib6_rule_lookup(net, fl6, skb, flags, ip6_pol_route_input);
}

void ip6_route_input(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct flow_keys keys, *flkeys = nullptr;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = skb->dev->ifindex;
	memcpy(fl6.daddr, &iph->daddr, 16);
	memcpy(fl6.saddr, &iph->saddr, 16);
	fl6.flowlabel = ip6_flowinfo(iph);
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_proto = iph->nexthdr;

	/* Received tunnel metadata routes by its tunnel's id. */
	const struct ip_tunnel_info *tun_info = skb_tunnel_info(skb);
	if (tun_info && !(tun_info->mode & IP_TUNNEL_INFO_TX))
		fl6.flowi6_tun_key.tun_id = tun_info->key.tun_id;

	if (READ_ONCE(net->ipv6.fib6_rules_require_fldissect)) {
		skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
		flkeys = &keys;
		fl6.fl6_sport = keys.ports.src;
		fl6.fl6_dport = keys.ports.dst;
		fl6.flowi6_proto = keys.basic.ip_proto;
	}
	if (iph->nexthdr == NEXTHDR_ICMP)
		fl6.mp_hash = rt6_multipath_hash(net, &fl6, skb, flkeys);
	skb_dst_drop(skb);
	skb_dst_set_noref(skb, ip6_route_input_lookup(net, skb->dev, &fl6, skb,
						      RT6_LOOKUP_F_HAS_SADDR | RT6_LOOKUP_F_DST_NOREF));
}

int ipv6_route_input(struct sk_buff *skb)
{
	ip6_route_input(skb);
	return skb_dst(skb)->error;
}

struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags)
{
	struct dst_entry *dst;

	if (unlikely(!net->ipv6.ip6_null_entry))
		return unstarted_unreachable();
	rcu_read_lock();
	if (ipv6_addr_type(fl6_daddr(fl6)) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) {
		dst = l3mdev_link_scope_lookup(net, fl6);
		if (dst) {
			rcu_read_unlock();
			return dst;
		}
	}

	fl6->flowi6_iif = LOOPBACK_IFINDEX;
	flags |= RT6_LOOKUP_F_DST_NOREF;
	const bool any_src = ipv6_addr_any(fl6_saddr(fl6));
	if ((sk && sk->sk_bound_dev_if) || rt6_need_strict(fl6_daddr(fl6)) || (fl6->flowi6_oif && any_src))
		flags |= RT6_LOOKUP_F_IFACE;
	if (!any_src) {
		flags |= RT6_LOOKUP_F_HAS_SADDR;
	} else if (sk && sk_fullsock(sk)) {
		const struct ipv6_pinfo *np = inet6_sk(sk);
		if (np)
			flags |= (np->srcprefs & 0x7) << 3;
	}
	dst = fib6_rule_lookup(net, fl6, nullptr, flags, ip6_pol_route_output);
	if (list_empty(&dst->rt_uncached) && !dst_hold_safe(dst)) {
		dst = &net->ipv6.ip6_null_entry->dst;
		dst_hold(dst);
	}
	rcu_read_unlock();
	return dst;
}

} // extern "C"
