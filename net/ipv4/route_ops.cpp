/* What an IPv4 route entry answers when asked: its MTU and advertised
 * MSS, its neighbour, and what it does on a link failure or when a socket
 * distrusts it; with the never-valid blackhole copy, the forwarding MTU
 * of a FIB result and the source address written into IP options. */
#include <korvu/route.h>

#include <korvu/arp.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/lwtunnel.h>
#include <korvu/ndisc.h>
#include <korvu/sock.h>
#include <korvu/string.h>

namespace {

constexpr unsigned int kIpMaxMtu = 0xFFFF;
/* IPv4 and TCP headers without options. */
constexpr unsigned int kTcpIpHeaders = 40;
constexpr unsigned int kMaxAdvmss = kIpMaxMtu - kTcpIpHeaders;
/* The MTU a locked route through a gateway keeps without a learned one. */
constexpr unsigned int kLockedGatewayMtu = 576;

bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric_raw(dst, RTAX_LOCK) & (1U << metric);
}

/* An ICMP host unreachable to the sender of a packet whose header is
 * sane; options are recompiled so that the error can echo them. */
void ipv4_send_dest_unreach(struct sk_buff *skb)
{
	struct ip_options opt = {};

	if (!pskb_may_pull(skb, skb_network_offset(skb) + sizeof(struct iphdr)) || ip_hdr(skb)->version != 4 ||
	    ip_hdr(skb)->ihl < 5)
		return;
	if (ip_hdr(skb)->ihl > 5) {
		if (!pskb_may_pull(skb, skb_network_offset(skb) + ip_hdr(skb)->ihl * 4))
			return;
		opt.optlen = ip_hdr(skb)->ihl * 4 - sizeof(struct iphdr);
		rcu_read_lock();
		struct net_device *dev = skb->dev ? skb->dev : skb_rtable(skb)->dst.dev;
		int res = __ip_options_compile(dev_net(dev), &opt, skb, nullptr);
		rcu_read_unlock();
		if (res)
			return;
	}
	__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, &opt);
}

} // namespace

extern "C" {

unsigned int ipv4_mtu(const struct dst_entry *dst)
{
	const struct rtable *rt = (const struct rtable *)dst;
	unsigned int mtu = rt->rt_pmtu;

	if (!mtu || time_after_eq(jiffies, rt->dst.expires))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = READ_ONCE(dst->dev->mtu);
		if ((rt->rt_mtu_locked || dst_metric_locked(dst, RTAX_MTU)) && rt->rt_uses_gateway &&
		    mtu > kLockedGatewayMtu)
			mtu = kLockedGatewayMtu;
	}
	if (mtu > kIpMaxMtu)
		mtu = kIpMaxMtu;
	return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
}

unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
	struct net *net = dev_net(dst->dev);
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	if (!mtu)
		mtu = READ_ONCE(dst->dev->mtu);
	if (mtu > kIpMaxMtu)
		mtu = kIpMaxMtu;
	unsigned int headroom = lwtunnel_headroom(dst->lwtstate, mtu) + kTcpIpHeaders;
	unsigned int advmss = mtu > headroom ? mtu - headroom : 0;
	unsigned int floor = READ_ONCE(net->ipv4.ip_rt_min_advmss);

	if (advmss < floor)
		advmss = floor;
	return advmss < kMaxAdvmss ? advmss : kMaxAdvmss;
}

u32 *ipv4_cow_metrics(struct dst_entry *dst, unsigned long old)
{
	(void)dst;
	(void)old;
	/* Entries share their route's metrics and never write them. */
	WARN_ON_ONCE(1);
	return nullptr;
}

void ipv4_negative_advice(struct sock *sk, struct dst_entry *dst)
{
	const struct rtable *rt = (const struct rtable *)dst;

	if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || dst->expires)
		sk_dst_reset(sk);
}

void ipv4_link_failure(struct sk_buff *skb)
{
	ipv4_send_dest_unreach(skb);

	struct rtable *rt = skb_rtable(skb);
	if (rt) {
		unsigned long now = jiffies;
		if (!rt->dst.expires || time_before(now, rt->dst.expires))
			rt->dst.expires = now;
	}
}

struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct rtable *rt = (const struct rtable *)dst;
	struct net_device *dev = dst->dev;
	struct neighbour *n;

	rcu_read_lock();
	if (rt->rt_gw_family == AF_INET) {
		n = ip_neigh_gw4(dev, rt->rt_gw4);
	} else if (rt->rt_gw_family == AF_INET6) {
		n = __neigh_lookup_noref(&nd_tbl, &rt->rt_gw6, dev);
		if (!n)
			n = __neigh_create(&nd_tbl, &rt->rt_gw6, dev, false);
	} else {
		__be32 pkey;
		if (skb)
			pkey = ip_hdr(skb)->daddr;
		else
			memcpy(&pkey, daddr, sizeof(pkey));
		n = ip_neigh_gw4(dev, pkey);
	}
	if (IS_ERR_OR_NULL(n) || !refcount_inc_not_zero(&n->refcnt))
		n = nullptr;
	rcu_read_unlock();
	return n;
}

void ipv4_confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	const struct rtable *rt = (const struct rtable *)dst;
	struct net_device *dev = dst->dev;
	__be32 key;

	if (rt->rt_gw_family == AF_INET6) {
		rcu_read_lock();
		struct neighbour *n = __neigh_lookup_noref(&nd_tbl, &rt->rt_gw6, dev);
		if (n && READ_ONCE(n->confirmed) != jiffies)
			WRITE_ONCE(n->confirmed, jiffies);
		rcu_read_unlock();
		return;
	}
	if (rt->rt_gw_family == AF_INET) {
		key = rt->rt_gw4;
	} else {
		if (!daddr || (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL)))
			return;
		memcpy(&key, daddr, sizeof(key));
	}
	rcu_read_lock();
	__ipv4_confirm_neigh(dev, (u32)key);
	rcu_read_unlock();
}

struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	const struct rtable *ort = (const struct rtable *)dst_orig;
	auto *rt = (struct rtable *)dst_alloc(&ipv4_dst_blackhole_ops, nullptr, DST_OBSOLETE_DEAD, 0);

	if (rt) {
		rt->dst.__use = 1;
		rt->dst.input = dst_discard;
		rt->dst.output = dst_discard_out;
		rt->dst.dev = net->loopback_dev;
		dev_hold(rt->dst.dev);
		rt->rt_is_input = ort->rt_is_input;
		rt->rt_iif = ort->rt_iif;
		rt->rt_pmtu = ort->rt_pmtu;
		rt->rt_mtu_locked = ort->rt_mtu_locked;
		rt->rt_genid = rt_genid_ipv4(net);
		rt->rt_flags = ort->rt_flags;
		rt->rt_type = ort->rt_type;
		rt->rt_uses_gateway = ort->rt_uses_gateway;
		rt->rt_gw_family = ort->rt_gw_family;
		rt->rt_gw6 = ort->rt_gw6;
		INIT_LIST_HEAD(&rt->dst.rt_uncached);
		rt->dst.rt_uncached_list = nullptr;
	}
	dst_release(dst_orig);
	return rt ? &rt->dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

u32 ip_mtu_from_fib_result(struct fib_result *res, __be32 daddr)
{
	struct fib_nh_common *nhc = res->nhc;
	struct net_device *dev = nhc->nhc_dev;
	struct fib_info *fi = res->fi;
	const u32 *metrics = fi->fib_metrics->metrics;
	u32 mtu = 0;

	if (READ_ONCE(dev_net(dev)->ipv4.sysctl_ip_fwd_use_pmtu) || (metrics[RTAX_LOCK - 1] & (1U << RTAX_MTU)))
		mtu = metrics[RTAX_MTU - 1];
	if (!mtu) {
		struct fib_nh_exception *fnhe = find_exception(nhc, daddr);
		if (fnhe && time_before(jiffies, fnhe->fnhe_expires))
			mtu = fnhe->fnhe_pmtu;
	}
	if (!mtu) {
		mtu = READ_ONCE(dev->mtu);
		if (mtu > kIpMaxMtu)
			mtu = kIpMaxMtu;
	}
	return mtu - lwtunnel_headroom(nhc->nhc_lwtstate, mtu);
}

void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
	__be32 src;

	if (rt_is_output_route(rt)) {
		src = ip_hdr(skb)->saddr;
	} else {
		const struct iphdr *iph = ip_hdr(skb);
		struct net *net = dev_net(rt->dst.dev);
		struct fib_result res = {};
		struct flowi4 fl4 = {};

		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & 0xFC;
		fl4.flowi4_oif = rt->dst.dev->ifindex;
		fl4.flowi4_iif = skb->dev->ifindex;
		fl4.flowi4_mark = skb->mark;
		rcu_read_lock();
		if (fib_lookup(net, &fl4, &res, 0) == 0)
			src = fib_result_prefsrc(net, &res);
		else
			src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	memcpy(addr, &src, 4);
}

} // extern "C"
