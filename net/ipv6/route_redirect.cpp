/* Redirects: a router tells this host of a better first hop for one
 * destination. The redirect is believed only when it comes from the
 * router the destination's route (or an earlier redirect) goes through;
 * the new first hop is then kept as an exception of that route. */
#include <korvu/ip6_route.h>

#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/nexthop.h>
#include <korvu/printk.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

/* A redirect lookup's flow, with the router the redirect came from. */
struct ip6rd_flowi {
	// Must stay the first member: the lookup passes a pointer to it, and __ip6_route_redirect
	// casts that back to the whole struct to reach the gateway.
	struct flowi6 fl6;
	struct in6_addr gateway;
};

// What fib6_nh_redirect_match needs for each path of a nexthop object, since the walk passes just
// one pointer.
struct fib6_nh_rd_arg {
	struct fib6_result *res;
	struct flowi6 *fl6;
	const struct in6_addr *gw;
	struct rt6_info **ret;
};

// Records the path before testing it, so when a match ends the walk res->nh is already the path
// that matched.
int fib6_nh_redirect_match(struct fib6_nh *nh, void *_arg)
{
	auto *arg = (struct fib6_nh_rd_arg *)_arg;

	arg->res->nh = nh;
	return ip6_redirect_nh_match(arg->res, arg->fl6, arg->gw, arg->ret);
}

struct dst_entry *ip6_route_redirect(struct net *net, const struct flowi6 *fl6, const struct sk_buff *skb,
				     const struct in6_addr *gateway)
{
	struct ip6rd_flowi rdfl;

	// The flow is copied because the router's address has to travel next to it through the rule
	// lookup, whose callback takes no extra argument.
	rdfl.fl6 = *fl6;
	rdfl.gateway = *gateway;
	return fib6_rule_lookup(net, &rdfl.fl6, skb, RT6_LOOKUP_F_HAS_SADDR, __ip6_route_redirect);
}

} // namespace

extern "C" {

// Looks for a route to the destination whose next hop is the router that sent the redirect. The
// result is an existing entry, one newly built from the matching route, or a reject entry that
// makes rt6_do_redirect drop the message.
struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct sk_buff *, int)
{
	auto *rdfl = (struct ip6rd_flowi *)fl6;
	struct rt6_info *ret = nullptr;
	struct fib6_result res = {};
	struct fib6_nh_rd_arg arg = {&res, fl6, &rdfl->gateway, &ret};
	struct fib6_info *rt = nullptr;

	rcu_read_lock();
	struct fib6_node *fn = fib6_node_lookup(&table->tb6_root, fl6_daddr(fl6), fl6_saddr(fl6));
	for (;;) {
		bool matched = false;
		for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
			res.f6i = rt;
			if ((rt->fib6_flags & RTF_EXPIRES) && time_after(jiffies, rt->expires))
				continue;
			// A reject route ends the search of this node; what follows the loop turns it into the
			// null entry without trying shorter prefixes.
			if (rt->fib6_flags & RTF_REJECT)
				break;
			if (rt->nh) {
				if (nexthop_is_blackhole(rt->nh))
					continue;
				if (nexthop_for_each_fib6_nh(rt->nh, fib6_nh_redirect_match, &arg)) {
					matched = true;
					break;
				}
			} else {
				res.nh = rt->fib6_nh;
				if (ip6_redirect_nh_match(&res, fl6, &rdfl->gateway, &ret)) {
					matched = true;
					break;
				}
			}
		}
		if (matched)
			break;
		// The chain ran out without a match. Standing in the null entry sends control to the
		// backtracking below, which retries with a less specific node.
		if (!rt)
			rt = net->ipv6.fib6_null_entry;
		else if (rt->fib6_flags & RTF_REJECT) {
			ret = net->ipv6.ip6_null_entry;
			break;
		}
		if (rt == net->ipv6.fib6_null_entry) {
			fn = fib6_backtrack(fn, fl6_saddr(fl6));
			if (fn)
				continue;
		}
		break;
	}

	res.f6i = rt;
	// When nothing matched, res.nh may still point to the last path tried, so it is replaced by
	// the null entry's own next hop.
	if (!res.nh || rt == net->ipv6.fib6_null_entry)
		res.nh = rt->fib6_nh;
	// A non-null ret is an entry that exists already and needs a reference. Otherwise one is built
	// from res, whose flags and type must first be copied from the route.
	if (ret) {
		ip6_hold_safe(net, &ret);
	} else {
		res.fib6_flags = res.f6i->fib6_flags;
		res.fib6_type = res.f6i->fib6_type;
		ret = ip6_create_rt_rcu(&res);
	}
	rcu_read_unlock();
	return ret;
}

// Checks the message, refreshes the neighbour entry of the new first hop and stores an exception
// for the destination. The caller keeps its reference on dst and releases it afterwards. The
// transport header must point at the redirect message.
void rt6_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	auto *rt = (struct rt6_info *)dst;
	// The fixed part is 40 bytes: an 8-byte ICMPv6 header and two addresses. A 48-byte message
	// leaves 8 bytes of options, while one of 39 gives -1 and is dropped.
	const int optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(struct rd_msg);

	if (optlen < 0) {
		printk_ratelimited(KERN_DEBUG "IPv6: rt6_do_redirect: packet too short\n");
		return;
	}
	const auto *msg = (const struct rd_msg *)skb_transport_header(skb);
	if (ipv6_addr_is_multicast(&msg->dest)) {
		printk_ratelimited(KERN_DEBUG "IPv6: rt6_do_redirect: destination address is multicast\n");
		return;
	}
	// Equal addresses mean that the destination is itself a neighbour; otherwise the target is a
	// router to send through. This also decides the router flags of the neighbour entry and
	// RTF_GATEWAY on the exception.
	const bool on_link = ipv6_addr_equal(&msg->dest, &msg->target);
	if (!on_link && !(ipv6_addr_type(&msg->target) & IPV6_ADDR_LINKLOCAL)) {
		printk_ratelimited(KERN_DEBUG "IPv6: rt6_do_redirect: target address is not link-local unicast\n");
		return;
	}

	rcu_read_lock();
	struct inet6_dev *in6_dev = __in6_dev_get(skb->dev);
	// A device that forwards acts as a router and does not follow redirects. The answer is kept in
	// a local so that the read section can end before the return.
	const bool refuse = !in6_dev || READ_ONCE(in6_dev->cnf.forwarding) || !READ_ONCE(in6_dev->cnf.accept_redirects);
	rcu_read_unlock();
	if (refuse)
		return;

	// A redirect from a router that no matching route goes through arrives here with a reject
	// entry.
	if (rt->rt6i_flags & RTF_REJECT) {
		printk_ratelimited(KERN_DEBUG "IPv6: rt6_redirect: source isn't a valid nexthop for redirect target\n");
		return;
	}

	// Getting a redirect shows that the router which sent it is alive, so its neighbour entry is
	// confirmed.
	if (rt->dst.ops->confirm_neigh)
		rt->dst.ops->confirm_neigh(&rt->dst, &ipv6_hdr(skb)->saddr);

	// The last argument asks for the entry to be created if it is missing. The reference is
	// dropped at the end of the function, so nothing after this point may return early.
	struct neighbour *neigh = __neigh_lookup(&nd_tbl, &msg->target, skb->dev, 1);
	if (!neigh)
		return;
	/* The target's link-layer address, when the message gives one, is
	 * learnt by neighbour discovery; here the entry only goes stale. */
	neigh_update(neigh, nullptr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
			     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)),
		     0);

	rcu_read_lock();
	// The route may have lost its origin by now; then res.nh stays null and no exception is
	// stored, though the neighbour update stands.
	struct fib6_info *from = rcu_dereference(rt->from);
	struct fib6_result res = {};
	if (from) {
		res.f6i = from;
		res.fib6_flags = from->fib6_flags;
		res.fib6_type = from->fib6_type;
		if (from->nh) {
			struct {
				const struct net_device *dev;
				const struct in6_addr *gw;
				struct fib6_nh *match;
			} arg = {rt->dst.dev, &rt->rt6i_gateway, nullptr};
			// The exception belongs to one path, so the object is searched for the one with the
			// device and gateway that rt uses. If none fits, match stays null and nothing is
			// stored.
			nexthop_for_each_fib6_nh(from->nh, [](struct fib6_nh *nh, void *a) {
				auto *m = (decltype(arg) *)a;
				if (nh->nh_common.nhc_dev != m->dev || !nh->nh_common.nhc_gw_family ||
				    !ipv6_addr_equal(m->gw, &nh->nh_common.nhc_gw.ipv6))
					return 0;
				m->match = nh;
				return 1;
			}, &arg);
			res.nh = arg.match;
		} else {
			res.nh = from->fib6_nh;
		}
	}
	if (res.nh) {
		struct rt6_info *nrt = ip6_rt_cache_alloc(&res, &msg->dest, nullptr);
		if (nrt) {
			nrt->rt6i_flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
			// An on-link destination is reached directly, so the entry must not be treated as
			// going through a gateway.
			if (on_link)
				nrt->rt6i_flags &= ~RTF_GATEWAY;
			nrt->rt6i_gateway = *(const struct in6_addr *)neigh->primary_key;
			// Nonzero means that the exception was not stored; the new entry is then disposed of
			// here, and listeners are told nothing.
			if (rt6_insert_exception(nrt, &res)) {
				dst_release_immediate(&nrt->dst);
			} else {
				struct netevent_redirect netevent = {&rt->dst, &nrt->dst, neigh, &msg->dest};
				call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
			}
		}
	}
	rcu_read_unlock();
	neigh_release(neigh);
}

// Two headers are in play: skb->data points at the packet quoted in the redirect, one that this
// host sent, and gives the flow, while ipv6_hdr is the redirect's own and names the router.
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, kuid_t uid)
{
	const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = LOOPBACK_IFINDEX;
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark;
	memcpy(fl6.daddr, &iph->daddr, 16);
	memcpy(fl6.saddr, &iph->saddr, 16);
	fl6.flowlabel = ip6_flowinfo(iph);
	fl6.flowi6_uid = uid;

	struct dst_entry *dst = ip6_route_redirect(net, &fl6, skb, &ipv6_hdr(skb)->saddr);
	rt6_do_redirect(dst, nullptr, skb);
	dst_release(dst);
}

// Variant for a redirect without a usable quoted packet. The message's destination field and the
// address the redirect was sent to, which is this host's, make up the flow instead.
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	const auto *msg = (const struct rd_msg *)skb_transport_header(skb);
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = LOOPBACK_IFINDEX;
	fl6.flowi6_oif = oif;
	memcpy(fl6.daddr, &msg->dest, 16);
	memcpy(fl6.saddr, &iph->daddr, 16);
	fl6.flowi6_uid = sock_net_uid(net, nullptr);

	struct dst_entry *dst = ip6_route_redirect(net, &fl6, skb, &iph->saddr);
	rt6_do_redirect(dst, nullptr, skb);
	dst_release(dst);
}

void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), sk->sk_uid);
}

} // extern "C"
