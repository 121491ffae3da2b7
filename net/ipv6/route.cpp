/* IPv6 route cache entries: made from a FIB result, they hold a
 * reference on the entry they came from (from, cleared by exchange so
 * that exactly one path drops it) and share its metrics read-only.
 * Every normal entry has obsolete DST_OBSOLETE_FORCE_CHK, so holders
 * revalidate it through ip6_dst_check against the serial number of the
 * tree node it came from. Reject routes drop with an ICMPv6 error. */
#include <korvu/ip6_route.h>

#include <korvu/addrconf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/lwtunnel.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

/* IPv6 and TCP headers without options. */
constexpr unsigned int kTcp6Headers = sizeof(struct ipv6hdr) + 20;

/* A device's IPv6 state with a reference, unless it is dying. */
struct inet6_dev *idev_get_alive(const struct net_device *dev)
{
	return dev ? in6_dev_get(dev) : nullptr;
}

// Installs m as a read-only metrics array. A block other than the shared default also gets the
// refcounted mark and one reference, which rt6_put_metrics gives back when the entry is destroyed.
// Mark and count belong together: one without the other would leak the block or free it while
// still in use.
void rt6_set_metrics_from(struct dst_entry *dst, struct dst_metrics *m)
{
	dst_init_metrics(dst, m->metrics, true);
	if (m != &dst_default_metrics) {
		dst->_metrics |= DST_METRICS_REFCOUNTED;
		refcount_inc(&m->refcnt);
	}
}

/* Drops the entry's hold on its metrics block; the shared default and
 * the templates' arrays are never freed. */
void rt6_put_metrics(struct dst_entry *dst)
{
	u32 *p = dst_metrics_ptr(dst);

	if (p == dst_default_metrics.metrics)
		return;
	// Read-only without the refcounted mark means a borrowed array with no count behind it, so
	// there is nothing to drop. A writable array belongs to this entry and goes on to the count,
	// as does a shared, counted block.
	if (dst->_metrics & DST_METRICS_READ_ONLY && !(dst->_metrics & DST_METRICS_REFCOUNTED))
		return;
	// The cast relies on the metrics array being the first member of struct dst_metrics.
	auto *m = (struct dst_metrics *)p;
	if (refcount_dec_and_test(&m->refcnt))
		kfree(m);
}

// Sets the error and the drop handlers for a reject type. A blackhole drops silently, prohibit
// answers "administratively prohibited", and the remaining types answer "no route". Input and
// output have separate handlers because they bump different counters.
void ip6_rt_init_dst_reject(struct rt6_info *rt, u8 type)
{
	rt->dst.error = (short)ip6_rt_type_to_error(type);
	switch (type) {
	case RTN_BLACKHOLE:
		rt->dst.output = dst_discard_out;
		rt->dst.input = dst_discard;
		break;
	case RTN_PROHIBIT:
		rt->dst.output = ip6_pkt_prohibit_out;
		rt->dst.input = ip6_pkt_prohibit;
		break;
	default:
		rt->dst.output = ip6_pkt_discard_out;
		rt->dst.input = ip6_pkt_discard;
		break;
	}
}

void ip6_rt_init_dst(struct rt6_info *rt, const struct fib6_result *res)
{
	const struct fib6_info *f6i = res->f6i;

	// The early return keeps a reject entry free of the next hop's tunnel state, so no tunnel
	// redirect can replace its drop handlers.
	if (res->fib6_flags & RTF_REJECT) {
		ip6_rt_init_dst_reject(rt, res->fib6_type);
		return;
	}
	rt->dst.error = 0;
	rt->dst.output = ip6_output;
	// Route type is tested before the destination prefix; what is neither local, anycast nor
	// multicast belongs to another host and is forwarded.
	if (res->fib6_type == RTN_LOCAL || res->fib6_type == RTN_ANYCAST)
		rt->dst.input = ip6_input;
	else if (ipv6_addr_type(&f6i->fib6_dst.addr) & IPV6_ADDR_MULTICAST)
		rt->dst.input = ip6_mc_input;
	else
		rt->dst.input = ip6_forward;

	struct lwtunnel_state *lws = res->nh->nh_common.nhc_lwtstate;
	// This has to follow the choice of the plain handlers: the handler just set is saved in
	// orig_output or orig_input for the tunnel code to go on with, and is then replaced.
	if (lws) {
		rt->dst.lwtstate = lwtstate_get(lws);
		if (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
			lws->orig_output = rt->dst.output;
			rt->dst.output = lwtunnel_output;
		}
		if (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
			lws->orig_input = rt->dst.input;
			rt->dst.input = lwtunnel_input;
		}
	}
	rt->dst.lastuse = jiffies;
}

/* The address a route's neighbour is known by. */
const struct in6_addr *rt6_nexthop_addr(const struct rt6_info *rt, const struct in6_addr *daddr)
{
	// A gateway wins. A cached clone without one stands for a single on-link destination, so its
	// own address serves. Other entries may cover a whole prefix, and there the caller's daddr is
	// passed back, even when it is null or unspecified.
	if (rt->rt6i_flags & RTF_GATEWAY)
		return &rt->rt6i_gateway;
	if (rt->rt6i_flags & RTF_CACHE)
		return &rt->rt6i_dst.addr;
	return daddr;
}

// Counts the drop, sends the ICMPv6 error and then frees skb, in that order, because the error
// quotes the packet. It consumes skb and returns 0 on every path. The last argument says whether
// the drop is charged to input or output.
int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(dst->dev);
	struct inet6_dev *idev = nullptr;
	enum skb_drop_reason reason;

	rcu_read_lock();
	// With a layer-3 master or the loopback device the route's own idev is not the interface the
	// packet came in on, so the arrival index kept in the control block is used. If that device is
	// gone, idev stays null.
	if ((skb->dev && netif_is_l3_master(skb->dev)) || dst->dev == net->loopback_dev) {
		struct net_device *in = dev_get_by_index_rcu(net, IP6CB(skb)->iif);
		idev = in ? __in6_dev_get(in) : nullptr;
	} else {
		idev = ((struct rt6_info *)dst)->rt6i_idev;
	}
	if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES) {
		// An unspecified destination is a bad address, not a missing route, so it has its own
		// counter and drop reason.
		if (ipv6_addr_any(&ipv6_hdr(skb)->daddr)) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INADDRERRORS);
			reason = SKB_DROP_REASON_IP_INADDRERRORS;
		} else {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INNOROUTES);
			reason = SKB_DROP_REASON_IP_INNOROUTES;
		}
	} else {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTNOROUTES);
		reason = SKB_DROP_REASON_IP_OUTNOROUTES;
	}
	rcu_read_unlock();

	// Detaching the reject entry first keeps the error from being sent with it attached. Neither
	// dst nor idev may be used from here on, since this reference may have been what kept them
	// alive.
	if (skb->dev && netif_is_l3_master(skb->dev))
		skb_dst_drop(skb);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb_reason(skb, reason);
	return 0;
}

} // namespace

extern "C" {

// ip6_dst_gc finds its namespace by container_of on the ops pointer, so live entries must use a
// copy embedded in a struct ip6_net_dst_ops and not this template itself.
struct dst_ops ip6_dst_ops_template = {
	.family = AF_INET6,
	.gc_thresh = 1024,
	.gc = ip6_dst_gc,
	.check = ip6_dst_check,
	.default_advmss = ip6_default_advmss,
	.mtu = ip6_mtu,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = ip6_dst_destroy,
	.ifdown = ip6_dst_ifdown,
	.negative_advice = ip6_negative_advice,
	.link_failure = ip6_link_failure,
	.update_pmtu = ip6_rt_update_pmtu,
	.redirect = rt6_do_redirect,
	.local_out = __ip6_local_out,
	.neigh_lookup = ip6_dst_neigh_lookup,
	.confirm_neigh = ip6_confirm_neigh,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

// Serves the entries made by ip6_blackhole_route. They have neither from nor sernum, so
// ip6_dst_check turns them down, and path-MTU reports and redirects go to stubs. The destroy
// handler is the normal one because these entries hold metrics and an idev as well.
struct dst_ops ip6_dst_blackhole_ops = {
	.family = AF_INET6,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = ip6_dst_check,
	.default_advmss = ip6_default_advmss,
	.mtu = dst_blackhole_mtu,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = ip6_dst_destroy,
	.ifdown = nullptr,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = dst_blackhole_update_pmtu,
	.redirect = dst_blackhole_redirect,
	.local_out = nullptr,
	.neigh_lookup = ip6_dst_neigh_lookup,
	.confirm_neigh = nullptr,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

// Gives the error stored in a reject entry. THROW yields -EAGAIN, which tells a policy-rule lookup
// to go on with the next rule. A type not listed yields 0, so a new reject type needs a case here
// or its entries would report no error.
int ip6_rt_type_to_error(u8 fib6_type)
{
	switch (fib6_type) {
	case RTN_BLACKHOLE:
	case RTN_NAT:
	case RTN_XRESOLVE:
		return -EINVAL;
	case RTN_UNREACHABLE:
		return -EHOSTUNREACH;
	case RTN_PROHIBIT:
		return -EACCES;
	case RTN_THROW:
		return -EAGAIN;
	default:
		return 0;
	}
}

void rt6_info_init(struct rt6_info *rt)
{
	// Clears what follows the embedded dst and leaves dst alone, since dst_alloc has already set
	// it up. This depends on dst being the first member, as do the casts between the two types.
	memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
}

// Returns null when the allocation fails. A new entry has no from, idev or gateway yet;
// ip6_rt_copy_init or the caller fills them in.
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags)
{
	auto *rt = (struct rt6_info *)dst_alloc(net->ipv6.ip6_dst_ops, dev, DST_OBSOLETE_FORCE_CHK,
						(unsigned short)flags);
	if (rt) {
		rt6_info_init(rt);
		atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
	}
	return rt;
}

// Fills a fresh entry from a lookup result. It takes references on the idev and the metrics but
// none on f6i, although ip6_dst_destroy releases one, so the caller must already hold a reference
// to hand over.
void ip6_rt_copy_init(struct rt6_info *rt, const struct fib6_result *res)
{
	const struct fib6_nh *nh = res->nh;
	struct fib6_info *f6i = res->f6i;

	ip6_rt_init_dst(rt, res);
	rt->rt6i_dst = f6i->fib6_dst;
	rt->rt6i_idev = idev_get_alive(nh->nh_common.nhc_dev);
	rt->rt6i_flags = res->fib6_flags;
	if (nh->nh_common.nhc_gw_family) {
		rt->rt6i_gateway = nh->nh_common.nhc_gw.ipv6;
		rt->rt6i_flags |= RTF_GATEWAY;
	}
	// On an entry RTF_EXPIRES means that its own dst.expires counts. The bit copied from the route
	// speaks of the route's timer, so it is cleared and rt6_check_expired consults from->expires
	// instead.
	rt->rt6i_flags &= ~RTF_EXPIRES;
	rcu_assign_pointer(rt->from, f6i);
	rt6_set_metrics_from(&rt->dst, f6i->fib6_metrics);
	rt->rt6i_src = f6i->fib6_src;
}

// An entry with its own timer is judged by that timer alone. Without one it expires with the route
// it came from, or once obsolete has moved off DST_OBSOLETE_FORCE_CHK. With neither timer nor from
// it does not expire.
bool rt6_check_expired(const struct rt6_info *rt)
{
	if (rt->rt6i_flags & RTF_EXPIRES) {
		if (time_after(jiffies, rt->dst.expires))
			return true;
		return false;
	}
	struct fib6_info *from = rcu_dereference_check(rt->from, 1);
	if (from) {
		return rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK ||
		       ((from->fib6_flags & RTF_EXPIRES) && time_after(jiffies, from->expires));
	}
	return false;
}

// Returns dst while it may still be used and null when the holder must look the route up again.
// cookie is the serial number the holder saved when it stored the entry.
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie)
{
	auto *rt = (struct rt6_info *)dst;

	// A nonzero sernum ties the entry to the namespace-wide serial number: the two must be equal,
	// and cookie is not consulted.
	if (rt->sernum)
		return rt->sernum == atomic_read(&dev_net(dst->dev)->ipv6.fib6_sernum) ? dst : nullptr;

	struct dst_entry *ret = nullptr;
	rcu_read_lock();
	struct fib6_info *from = rcu_dereference(rt->from);
	// For per-cpu and uncached entries both timers are tested. If the entry's own has 30 seconds
	// left but the route's has run out, the entry is refused, whereas rt6_check_expired would look
	// at the entry's own timer alone.
	if (from && ((rt->rt6i_flags & RTF_PCPU) || !list_empty(&rt->dst.rt_uncached))) {
		u32 rt_cookie = 0;
		const bool own_expired = (rt->rt6i_flags & RTF_EXPIRES) && time_after(jiffies, rt->dst.expires);
		const bool from_expired = (from->fib6_flags & RTF_EXPIRES) && time_after(jiffies, from->expires);
		if (!own_expired && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK &&
		    rt6_get_cookie_safe(from, &rt_cookie) && rt_cookie == cookie && !from_expired)
			ret = dst;
	} else if (from) {
		u32 rt_cookie = 0;
		if (rt6_get_cookie_safe(from, &rt_cookie) && rt_cookie == cookie && !rt6_check_expired(rt))
			ret = dst;
	}
	rcu_read_unlock();
	return ret;
}

unsigned int ip6_mtu(const struct dst_entry *dst)
{
	// A zero metric means that no MTU was set, and the device's IPv6 MTU is used. Tunnel headroom
	// comes off last: a metric of 1400 with 40 bytes of encapsulation gives 1360.
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	if (!mtu)
		mtu = idev_mtu6(dst->dev);
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;
	return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
}

// Works out the MTU towards one destination from a lookup result, without making a cache entry.
// rt6_find_cached_rt hands back an entry without a reference, so the caller must be in an RCU read
// section.
u32 ip6_mtu_from_fib6(const struct fib6_result *res, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	const struct fib6_nh *nh = res->nh;
	struct fib6_info *f6i = res->f6i;
	const u32 *m = f6i->fib6_metrics->metrics;
	u32 mtu;

	if ((m[RTAX_LOCK - 1] & (1U << RTAX_MTU)) && m[RTAX_MTU - 1])
		return m[RTAX_MTU - 1];

	struct rt6_info *rt = rt6_find_cached_rt(res, daddr, saddr);
	if (rt) {
		mtu = dst_metric_raw(&rt->dst, RTAX_MTU);
	} else {
		mtu = idev_mtu6(nh->nh_common.nhc_dev);
		if (mtu < IPV6_MIN_MTU)
			mtu = IPV6_MIN_MTU;
	}
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;
	return mtu - lwtunnel_headroom(nh->nh_common.nhc_lwtstate, mtu);
}

unsigned int ip6_default_advmss(const struct dst_entry *dst)
{
	const auto *rt = (const struct rt6_info *)dst;
	struct net *net = dev_net(dst->dev);
	unsigned int mtu = 0;

	rcu_read_lock();
	// The route's metric is read here and not the entry's, so a path MTU learnt for this one
	// destination does not shrink the segment size announced to the peer.
	struct fib6_info *from = rcu_dereference(rt->from);
	if (from)
		mtu = from->fib6_metrics->metrics[RTAX_MTU - 1];
	rcu_read_unlock();
	if (!mtu) {
		mtu = idev_mtu6(dst->dev);
		if (mtu < IPV6_MIN_MTU)
			mtu = IPV6_MIN_MTU;
	}
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;

	// An MTU of 1500 without a tunnel gives 1500 - 60 = 1440. The configured floor is applied
	// after the headroom has been taken off.
	unsigned int advmss = mtu - kTcp6Headers;
	advmss -= lwtunnel_headroom(dst->lwtstate, mtu);
	const unsigned int floor = (unsigned int)READ_ONCE(net->ipv6.sysctl.ip6_rt_min_advmss);
	if (advmss < floor)
		advmss = floor;
	/* A window this large is announced as "as much as you like". */
	if (advmss > IPV6_MAXPLEN - 20)
		advmss = IPV6_MAXPLEN - 1;
	return advmss;
}

// Gives back what an entry may hold. Each part can be absent: entries from icmp6_dst_alloc have no
// from, and one that went through ip6_dst_ifdown has already given its own up.
void ip6_dst_destroy(struct dst_entry *dst)
{
	auto *rt = (struct rt6_info *)dst;

	rt6_put_metrics(dst);
	rt6_uncached_list_del(rt);
	struct inet6_dev *idev = rt->rt6i_idev;
	if (idev) {
		rt->rt6i_idev = nullptr;
		in6_dev_put(idev);
	}
	fib6_info_release(xchg((struct fib6_info **)&rt->from, nullptr));
}

// Frees a departing device from an entry that others may still hold. The idev reference moves to
// the blackhole device, and from is dropped, after which ip6_dst_check refuses an entry that has
// no sernum.
void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	auto *rt = (struct rt6_info *)dst;
	struct inet6_dev *idev = rt->rt6i_idev;

	(void)dev;
	// An entry already moved to the blackhole device is left as it is, so a repeated call does not
	// swap the reference again.
	if (idev && idev->dev != blackhole_netdev) {
		rt->rt6i_idev = idev_get_alive(blackhole_netdev);
		in6_dev_put(idev);
	}
	fib6_info_release(xchg((struct fib6_info **)&rt->from, nullptr));
}

void ip6_negative_advice(struct sock *sk, struct dst_entry *dst)
{
	auto *rt = (struct rt6_info *)dst;

	// A cached clone is given up only once it has expired, and then its exception goes too. Other
	// entries are just detached from the socket, which makes the next send look the route up
	// again.
	if (rt->rt6i_flags & RTF_CACHE) {
		rcu_read_lock();
		if (rt6_check_expired(rt)) {
			/* The socket's reference may be the last: keep one
			 * until the exception is gone. */
			dst_hold(dst);
			sk_dst_reset(sk);
			rt6_remove_exception_rt(rt);
			dst_release(dst);
		}
		rcu_read_unlock();
		return;
	}
	sk_dst_reset(sk);
}

void ip6_link_failure(struct sk_buff *skb)
{
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);

	auto *rt = (struct rt6_info *)skb_dst(skb);
	if (!rt)
		return;
	rcu_read_lock();
	if (rt->rt6i_flags & RTF_CACHE) {
		rt6_remove_exception_rt(rt);
	} else {
		// For a default route the node's serial number is set to -1, so saved cookies stop
		// matching and holders look up again, which lets another router be chosen. Other routes
		// are left alone.
		struct fib6_info *from = rcu_dereference(rt->from);
		struct fib6_node *fn = from ? rcu_dereference(from->fib6_node) : nullptr;
		if (fn && (rt->rt6i_flags & RTF_DEFAULT))
			WRITE_ONCE(fn->fn_sernum, -1);
	}
	rcu_read_unlock();
}

void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh)
{
	__ip6_rt_update_pmtu(dst, sk, skb ? ipv6_hdr(skb) : nullptr, mtu, confirm_neigh);
}

// Returns a neighbour with a reference that the caller must drop, or null if none could be made.
// An unspecified gw means there is no gateway; the packet's destination is used then, or daddr
// when there is no packet.
struct neighbour *ip6_neigh_lookup(const struct in6_addr *gw, struct net_device *dev, struct sk_buff *skb,
				   const void *daddr)
{
	const struct in6_addr *addr = gw;

	if (ipv6_addr_any(gw))
		addr = skb ? &ipv6_hdr(skb)->daddr : (const struct in6_addr *)daddr;
	rcu_read_lock();
	struct neighbour *n = __neigh_lookup_noref(&nd_tbl, addr, dev);
	// A count already at zero belongs to a neighbour being freed. It is treated as not found, and
	// a new one is created below.
	if (n && !refcount_inc_not_zero(&n->refcnt))
		n = nullptr;
	rcu_read_unlock();
	if (!n) {
		n = __neigh_create(&nd_tbl, addr, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	return n;
}

struct neighbour *ip6_dst_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const auto *rt = (const struct rt6_info *)dst;
	static const struct in6_addr any = {};

	// The unspecified address is the cue for ip6_neigh_lookup to fall back on the packet's
	// destination or daddr.
	return ip6_neigh_lookup(rt6_nexthop_addr(rt, &any), dst->dev, skb, daddr);
}

void ip6_confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	const auto *rt = (const struct rt6_info *)dst;
	struct net_device *dev = dst->dev;
	const struct in6_addr *addr = rt6_nexthop_addr(rt, (const struct in6_addr *)daddr);

	if (!addr || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || ipv6_addr_is_multicast(addr))
		return;
	rcu_read_lock();
	struct neighbour *n = __neigh_lookup_noref(&nd_tbl, addr, dev);
	// Writing just once per tick keeps the neighbour's cache line from bouncing between CPUs under
	// load.
	if (n && READ_ONCE(n->confirmed) != jiffies)
		WRITE_ONCE(n->confirmed, jiffies);
	rcu_read_unlock();
}

void ip6_dst_gc(struct dst_ops *ops)
{
	struct net *net = container_of(ops, struct ip6_net_dst_ops, ops)->net;
	const int min_interval = READ_ONCE(net->ipv6.sysctl.ip6_rt_gc_min_interval);
	const int elasticity = READ_ONCE(net->ipv6.sysctl.ip6_rt_gc_elasticity);
	const int gc_timeout = READ_ONCE(net->ipv6.sysctl.ip6_rt_gc_timeout);

	if (time_after(jiffies, READ_ONCE(net->ipv6.ip6_rt_last_gc) + (unsigned long)min_interval)) {
		net->ipv6.ip6_rt_gc_expire++;
		// The value passed is the idle age at which entries are collected. The last line of the
		// function shrinks it on each call, so repeated pressure collects younger entries: with
		// elasticity 9, 512 becomes 512 - (512 >> 9) = 511.
		fib6_run_gc(net->ipv6.ip6_rt_gc_expire, net, true);
		// Once the count is back under the threshold the age starts over at half the timeout; a
		// timeout of 6000 ticks gives 3000.
		if (percpu_counter_sum_positive(&ops->pcpuc_entries) < (s64)ops->gc_thresh)
			net->ipv6.ip6_rt_gc_expire = (unsigned long)(gc_timeout >> 1);
	}
	net->ipv6.ip6_rt_gc_expire -= net->ipv6.ip6_rt_gc_expire >> elasticity;
}

// Gives up the caller's reference on dst_orig on success and on failure alike. Failure is an
// ERR_PTR, not null.
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	auto *ort = (struct rt6_info *)dst_orig;
	auto *rt = (struct rt6_info *)dst_alloc(&ip6_dst_blackhole_ops, net->loopback_dev, DST_OBSOLETE_DEAD, 0);
	struct dst_entry *new_dst = nullptr;

	if (rt) {
		rt6_info_init(rt);
		atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
		new_dst = &rt->dst;
		new_dst->__use = 1;
		new_dst->input = dst_discard;
		new_dst->output = dst_discard_out;
		u32 *m = dst_metrics_write_ptr(new_dst);
		// Without a writable array the copy is skipped; the entry still discards its packets.
		if (m)
			memcpy(m, dst_metrics_ptr(dst_orig), RTAX_MAX * sizeof(u32));
		rt->rt6i_idev = idev_get_alive(net->loopback_dev);
		rt->rt6i_gateway = ort->rt6i_gateway;
		// The copy sits in no per-cpu slot, so it must not carry the per-cpu mark.
		rt->rt6i_flags = ort->rt6i_flags & ~RTF_PCPU;
		rt->rt6i_dst = ort->rt6i_dst;
		rt->rt6i_src = ort->rt6i_src;
	}
	dst_release(dst_orig);
	return new_dst ? new_dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

int ip6_pkt_discard(struct sk_buff *skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_discard_out(struct net *, struct sock *, struct sk_buff *skb)
{
	// ip6_pkt_drop tests skb->dev, which on the output path need not be the route's device yet.
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(struct sk_buff *skb) { return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_prohibit_out(struct net *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_OUTNOROUTES);
}

/* The host route of a local or anycast address, in the device's layer-3
 * master's table or the local one. */
struct fib6_info *addrconf_f6i_alloc(struct net *net, struct inet6_dev *idev, const struct in6_addr *addr,
				     bool anycast, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct fib6_config cfg = {};

	rcu_read_lock();
	cfg.fc_table = l3mdev_fib_table_rcu(idev->dev);
	rcu_read_unlock();
	// Zero means that the device has no layer-3 master with a table of its own.
	if (!cfg.fc_table)
		cfg.fc_table = RT6_TABLE_LOCAL;
	cfg.fc_ifindex = idev->dev->ifindex;
	cfg.fc_dst = *addr;
	cfg.fc_dst_len = 128;
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_ignore_dev_down = true;
	cfg.fc_flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
	cfg.fc_type = anycast ? RTN_ANYCAST : RTN_LOCAL;
	cfg.fc_nlinfo.nl_net = net;

	struct fib6_info *f6i = ip6_route_info_create(&cfg, gfp_flags, extack);
	if (!IS_ERR(f6i)) {
		// Entries made from this route are left out of the entry count, so a host with many
		// addresses does not push the collector over its threshold.
		f6i->dst_nocount = true;
		if (!anycast && ((net->ipv6.devconf_all && net->ipv6.devconf_all->disable_policy) ||
				 idev->cnf.disable_policy))
			f6i->dst_nopolicy = true;
	}
	return f6i;
}

/* An uncached host route for ICMPv6 and neighbour discovery out of dev,
 * checked on every use and released with the device. */
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return (struct dst_entry *)ERR_PTR(-ENODEV);

	struct net *net = dev_net(dev);
	// The entry gets neither from nor sernum, so ip6_dst_check refuses it whenever it is asked.
	// The idev reference passes to it further down; until then a failure has to drop that
	// reference here.
	struct rt6_info *rt = ip6_dst_alloc(net, dev, 0);
	if (!rt) {
		in6_dev_put(idev);
		return (struct dst_entry *)ERR_PTR(-ENOMEM);
	}
	rt->dst.input = ip6_input;
	rt->dst.output = ip6_output;
	memcpy(&rt->rt6i_gateway, fl6->daddr, sizeof(rt->rt6i_gateway));
	rt->rt6i_dst.addr = rt->rt6i_gateway;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_idev = idev;
	/* The shared default metrics hold hop limit 0: the device's default. */
	rt6_uncached_list_add(rt);
	return xfrm_lookup_route(net, &rt->dst, flowi6_to_flowi(fl6), nullptr, 0);
}

} // extern "C"
