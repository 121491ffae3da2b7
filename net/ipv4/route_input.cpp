/* The input route lookup: a received packet is found to be for this
 * host, to be forwarded, broadcast or multicast, or unroutable, and gets
 * an entry whose input handler carries it on. Martian addresses are
 * refused here and the source is checked against the reverse path.
 *
 * Everything runs under the RCU read lock that ip_route_input_noref
 * takes; entries found in a next hop's input slot are attached without a
 * reference.
 */
#include <korvu/route.h>

#include <korvu/errno.h>
#include <korvu/flow_dissector.h>
#include <korvu/hex.h>
#include <korvu/icmp.h>
#include <korvu/jiffies.h>
#include <korvu/inetpeer.h>
#include <korvu/igmp.h>
#include <korvu/in.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/lwtunnel.h>
#include <korvu/mroute.h>
#include <korvu/net.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <uapi/korvu/if_ether.h>

namespace {

constexpr u8 kProtoIgmp = 2;
constexpr int kEHostUnreach = EHOSTUNREACH;

// Multicast forwarding needs both the namespace-wide setting and the one on the receiving
// interface, so clearing either stops it.
bool in_dev_andconf_mc_forwarding(const struct in_device *in_dev)
{
	return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), MC_FORWARDING) && IN_DEV_CONF_GET(in_dev, MC_FORWARDING);
}

bool in_dev_andconf_bc_forwarding(const struct in_device *in_dev)
{
	return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), BC_FORWARDING) && IN_DEV_CONF_GET(in_dev, BC_FORWARDING);
}

// Shared by the forwarding, local and hint paths. It only counts and logs: the caller still
// returns the error, and the packet is not freed here. The counter is raised before the rate limit
// is consulted, so refusals that go unlogged are still counted.
void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev, struct sk_buff *skb, __be32 daddr,
			      __be32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_src);
	if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && net_ratelimit()) {
		/* Only the link-layer header tells where such a packet
		 * really came from. */
		pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
		if (dev->hard_header_len && skb_mac_header_was_set(skb))
			print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
				       dev->hard_header_len, false);
	}
}

// Returns -EINVAL itself, so a caller can count, log and refuse in a single return statement.
int martian_destination(struct in_device *in_dev, struct net_device *dev, __be32 daddr, __be32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_dst);
	if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && net_ratelimit())
		pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
	return -EINVAL;
}

// Puts lwtunnel_input in front of the handler already chosen and saves that handler in orig_input,
// so rth->dst.input must be final before this is called. The last test keeps a second call from
// saving lwtunnel_input as its own original.
void lwtunnel_set_input_redirect(struct rtable *rth, struct lwtunnel_state *lws)
{
	if (lws && (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT) && rth->dst.input != lwtunnel_input) {
		lws->orig_input = rth->dst.input;
		rth->dst.input = lwtunnel_input;
	}
}

void lwtunnel_set_both_redirects(struct rtable *rth)
{
	struct lwtunnel_state *lws = rth->dst.lwtstate;

	if (!lws)
		return;
	if (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
		lws->orig_output = rth->dst.output;
		rth->dst.output = lwtunnel_output;
	}
	lwtunnel_set_input_redirect(rth, lws);
}

// Builds a fresh entry for each multicast packet and looks in no cache. A nonzero our marks the
// packet for local delivery; with our zero the caller has already established that multicast
// forwarding applies.
int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev, int our)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	unsigned int flags = RTCF_MULTICAST;
	u32 itag = 0;

	// This also rejects a null in_dev, which is what lets the lines below dereference it.
	int err = ip_mc_validate_source(skb, daddr, saddr, tos, dev, in_dev, &itag);
	if (err)
		return err;
	if (our)
		flags |= RTCF_LOCAL;
	if (IN_DEV_ORCONF(in_dev, NOPOLICY))
		IPCB(skb)->flags |= IPSKB_NOPOLICY;

	struct rtable *rth = rt_dst_alloc(dev_net(dev)->loopback_dev, flags, RTN_MULTICAST, false);
	if (!rth)
		return -ENOBUFS;
	rth->dst.tclassid = itag;
	rth->dst.output = ip_rt_bug;
	rth->rt_is_input = 1;
	if (!ipv4_is_local_multicast(daddr) && in_dev_andconf_mc_forwarding(in_dev))
		rth->dst.input = ip_mr_input;
	RT_CACHE_STAT_INC(in_slow_mc);
	skb_dst_drop(skb);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

// Builds or reuses the entry for a packet to be forwarded through res->nhc, so any multipath
// choice must be made before the call. Returns 0 with the entry attached, or a negative errno with
// none.
int mkroute_input(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev, __be32 daddr,
		  __be32 saddr, u8 tos)
{
	struct fib_nh_common *nhc = res->nhc;
	struct net_device *dev = nhc->nhc_dev;
	struct in_device *out_dev = __in_dev_get_rcu(dev);
	u32 itag = 0;

	if (!out_dev) {
		if (net_ratelimit())
			pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}
	int err = fib_validate_source(skb, saddr, daddr, tos, nhc->nhc_oif, in_dev->dev, in_dev, &itag);
	if (err < 0) {
		ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
		return err;
	}
	// A nonzero itag comes from validating this packet's source, so an entry that carries it
	// cannot be shared with other senders through the next hop's slot. Without a fib_info there is
	// no caching either.
	bool do_cache = res->fi && !itag;
	// Negative results have already returned, so err here is a positive answer from the source
	// check. Together with the packet leaving by the interface it came in on, it makes the sender
	// a candidate for a redirect. A gateway that is not IPv4 is passed as 0.
	if (out_dev == in_dev && err && IN_DEV_ORCONF(out_dev, SEND_REDIRECTS) && skb->protocol == htons(ETH_P_IP)) {
		__be32 gw = nhc->nhc_gw_family == AF_INET ? nhc->nhc_gw.ipv4 : 0;
		if (IN_DEV_ORCONF(out_dev, SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, gw))
			IPCB(skb)->flags |= IPSKB_DOREDIRECT;
	}
	if (skb->protocol != htons(ETH_P_IP)) {
		/* An ARP request asking whether to answer by proxy: never
		 * back out of the interface it came in on, unless that is
		 * what the private-VLAN setting asks for. */
		if (out_dev == in_dev && !IN_DEV_ORCONF(in_dev, PROXY_ARP_PVLAN))
			return -EINVAL;
	}
	if (IN_DEV_ORCONF(in_dev, NOPOLICY))
		IPCB(skb)->flags |= IPSKB_NOPOLICY;

	// An exception for this destination has an input slot of its own, so its entry is never mixed
	// up with the one shared through the next hop.
	struct fib_nh_exception *fnhe = find_exception(nhc, daddr);
	// The cache is consulted only after the source check and the control block flags, because
	// those belong to the packet and must be done even when the entry is reused.
	if (do_cache) {
		struct rtable *rth =
			fnhe ? rcu_dereference(fnhe->fnhe_rth_input) : rcu_dereference(nhc->nhc_rth_input);
		if (rt_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}

	struct rtable *rth = rt_dst_alloc(dev, 0, res->type, IN_DEV_ORCONF(out_dev, NOXFRM));
	if (!rth)
		return -ENOBUFS;
	rth->rt_is_input = 1;
	RT_CACHE_STAT_INC(in_slow_tot);
	rth->dst.input = ip_forward;
	rt_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
	lwtunnel_set_both_redirects(rth);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

} // namespace

martian_kind ip_route_classify(__be32 daddr, __be32 saddr, bool route_localnet)
{
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
		return martian_kind::source;
	if (ipv4_is_lbcast(daddr) || (!saddr && !daddr))
		return martian_kind::broadcast;
	if (!saddr)
		return martian_kind::source;
	if (!daddr)
		return martian_kind::destination;
	if (!route_localnet) {
		if (ipv4_is_loopback(daddr))
			return martian_kind::destination;
		if (ipv4_is_loopback(saddr))
			return martian_kind::source;
	}
	return martian_kind::none;
}

// Returns -1 for errors that get no ICMP answer. Callers must test for a negative value and not
// for zero, since ICMP_NET_UNREACH is itself 0.
int ip_error_icmp_code(int error)
{
	switch (error) {
	case EHOSTUNREACH:
		return ICMP_HOST_UNREACH;
	case ENETUNREACH:
		return ICMP_NET_UNREACH;
	case EACCES:
		return ICMP_PKT_FILTERED;
	default:
		return -1;
	}
}

extern "C" {

int ip_mc_validate_source(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			  struct in_device *in_dev, u32 *itag)
{
	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET))
		return -EINVAL;
	if (!saddr) {
		if (!ipv4_is_local_multicast(daddr) && ip_hdr(skb)->protocol != kProtoIgmp)
			return -EINVAL;
		return 0;
	}
	int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, itag);
	// The source check can return a positive value, which ip_route_input_mc would take for a
	// failure, so it is flattened to 0.
	return err < 0 ? err : 0;
}

// Expects the RCU read lock to be held and res to be zeroed: a limited broadcast reaches
// local_input without a lookup, and the null res->fi is what keeps it out of the cache code. An
// unroutable packet still returns 0, with an entry whose input handler is ip_error; negative
// returns are for refused packets and failed allocations.
int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			struct fib_result *res)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	unsigned int flags = 0;
	u32 itag = 0;
	struct rtable *rth;
	struct flowi4 fl4 = {};
	struct flow_keys _flkeys, *flkeys = nullptr;
	bool do_cache = true;
	int err = -EINVAL;

	if (!in_dev)
		return -EINVAL;

	/* Until tunnel metadata: no received packet carries a tunnel id,
	 * so the flow key never names one. */
	skb_dst_drop(skb);

	switch (ip_route_classify(daddr, saddr, IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET))) {
	case martian_kind::source:
		goto martian_source;
	case martian_kind::destination:
		return martian_destination(in_dev, dev, daddr, saddr);
	case martian_kind::broadcast:
		goto brd_input;
	case martian_kind::none:
		break;
	}

	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_flags = 0;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	/* Rules that select on protocol or ports need them from the packet,
	 * and the multipath hash reuses what was dissected. */
	if (READ_ONCE(net->ipv4.fib_rules_require_fldissect) &&
	    skb_flow_dissect_flow_keys(skb, &_flkeys, FLOW_DISSECTOR_F_STOP_AT_ENCAP)) {
		fl4.flowi4_proto = _flkeys.basic.ip_proto;
		fl4.fl4_sport = _flkeys.ports.src;
		fl4.fl4_dport = _flkeys.ports.dst;
		flkeys = &_flkeys;
	}
	err = fib_lookup(net, &fl4, res, 0);
	if (err) {
		// With forwarding off the lookup's own error is replaced, so ip_error counts the packet as
		// wrongly addressed and not as lacking a route.
		if (!IN_DEV_CONF_GET(in_dev, FORWARDING))
			err = -EHOSTUNREACH;
		goto no_route;
	}

	if (res->type == RTN_BROADCAST) {
		if (in_dev_andconf_bc_forwarding(in_dev))
			goto make_route;
		/* Directed broadcasts may be forwarded through other
		 * devices, so this answer is not this device's to cache. */
		if (IPV4_DEVCONF_ALL(net, BC_FORWARDING))
			do_cache = false;
		goto brd_input;
	}

	if (res->type == RTN_LOCAL) {
		err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
		goto local_input;
	}

	if (!IN_DEV_CONF_GET(in_dev, FORWARDING)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res->type != RTN_UNICAST)
		return martian_destination(in_dev, dev, daddr, saddr);

make_route:
	// The choice has to come before mkroute_input, which reads the selected next hop from
	// res->nhc. flkeys is null when nothing was dissected.
	if (res->fi && fib_info_nhc_count(res->fi) > 1) {
		int h = (int)fib_multipath_hash(res->fi->fib_net, nullptr, skb, flkeys);
		fib_select_multipath(res, h);
		IPCB(skb)->flags |= IPSKB_MULTIPATH;
	}
	return mkroute_input(skb, res, in_dev, daddr, saddr, tos);

brd_input:
	if (skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	// A zero source, as in a DHCP discover, skips the reverse path check.
	if (saddr) {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
	}
	flags |= RTCF_BROADCAST;
	// A limited broadcast arrives here without a lookup, so the type has to be filled in.
	res->type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);

local_input:
	if (IN_DEV_ORCONF(in_dev, NOPOLICY))
		IPCB(skb)->flags |= IPSKB_NOPOLICY;
	// An entry is shared only if the lookup produced a fib_info, the source check left no tag and
	// the broadcast case above did not forbid it.
	do_cache &= res->fi && !itag;
	if (do_cache) {
		struct fib_nh_common *nhc = res->nhc;
		rth = rcu_dereference(nhc->nhc_rth_input);
		if (rt_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}
	{
		// The entry is tied to the loopback device unless the next hop's device is an L3 master or
		// is enslaved to one; then the master is used.
		struct net_device *ldev = net->loopback_dev;
		if (res->fi && res->nhc && res->nhc->nhc_dev) {
			struct net_device *nh_dev = res->nhc->nhc_dev;
			if (netif_is_l3_master(nh_dev))
				ldev = nh_dev;
			else if (netif_is_l3_slave(nh_dev) && netdev_master_upper_dev_get_rcu(nh_dev))
				ldev = netdev_master_upper_dev_get_rcu(nh_dev);
		}
		rth = rt_dst_alloc(ldev, flags | RTCF_LOCAL, res->type, false);
	}
	if (!rth)
		return -ENOBUFS;
	// An entry made for receiving must not be used to send; ip_rt_bug drops the packet and warns
	// if that happens.
	rth->dst.output = ip_rt_bug;
	rth->dst.tclassid = itag;
	rth->rt_is_input = 1;
	RT_CACHE_STAT_INC(in_slow_tot);
	if (res->type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		// The errno is stored positive: -ENETUNREACH becomes ENETUNREACH, the form ip_error
		// compares against.
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	if (do_cache) {
		struct fib_nh_common *nhc = res->nhc;
		rth->dst.lwtstate = lwtstate_get(nhc->nhc_lwtstate);
		lwtunnel_set_input_redirect(rth, rth->dst.lwtstate);
		// An entry the next hop's slot does not take goes on the uncached list instead.
		if (!rt_cache_route(nhc, rth))
			rt_add_uncached_list(rth);
	}
	skb_dst_set(skb, &rth->dst);
	return 0;

// Clearing res->fi turns caching off and selects the loopback device at local_input, so the
// failure entry belongs to this packet alone.
no_route:
	RT_CACHE_STAT_INC(in_no_route);
	res->type = RTN_UNREACHABLE;
	res->fi = nullptr;
	res->table = nullptr;
	goto local_input;

martian_source:
	ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
	return err;
}

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct fib_result res = {};
	int err;

	// Clears the two ECN bits, so congestion marks do not affect routing: 0xB9 becomes 0xB8.
	tos &= 0xFC;
	rcu_read_lock();
	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		int our = 0;

		err = -EINVAL;
		if (in_dev) {
			our = ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
			/* A slave's packet may be for a group joined on
			 * the device it arrived on. */
			if (!our && netif_is_l3_slave(dev)) {
				struct in_device *l3_in_dev = __in_dev_get_rcu(skb->dev);
				if (l3_in_dev)
					our = ip_check_mc_rcu(l3_in_dev, daddr, saddr, ip_hdr(skb)->protocol);
			}
			if (our || (!ipv4_is_local_multicast(daddr) && in_dev_andconf_mc_forwarding(in_dev)))
				err = ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
		}
	} else {
		err = ip_route_input_slow(skb, daddr, saddr, tos, dev, &res);
	}
	// An entry attached without a reference is protected only by RCU, so a caller that goes on to
	// use it needs a read-side section of its own around this call.
	rcu_read_unlock();
	return err;
}

// Reuses the route of an earlier packet, hint, in place of a lookup. The destination is not
// compared here, so the caller must pass a hint whose route fits daddr. The source belongs to this
// packet and is checked afresh, with the reverse path check made only for local routes.
int ip_route_use_hint(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
		      const struct sk_buff *hint)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct rtable *rt = skb_rtable(hint);
	u32 itag = 0;
	int err = -EINVAL;

	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || !saddr ||
	    (ipv4_is_loopback(saddr) && !IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET)))
		goto martian_source;
	if (rt->rt_flags & RTCF_LOCAL) {
		err = fib_validate_source(skb, saddr, daddr, tos & 0xFC, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
	}
	skb_dst_copy(skb, hint);
	return 0;

martian_source:
	ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
	return err;
}

// Input handler of the entries built at no_route. It consumes the packet on every path and returns
// 0; an ICMP error goes out only if the receiving interface forwards, the error maps to a code and
// the sender is within its rate.
int ip_error(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = skb->dev;
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

	// When skb->dev is an L3 master, the interface index in the control block leads back to the
	// device whose forwarding setting counts.
	if (netif_is_l3_master(skb->dev)) {
		dev = dev_get_by_index_rcu(dev_net(skb->dev), IPCB(skb)->iif);
		if (!dev)
			goto out;
	}
	{
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			goto out;
		struct net *net = dev_net(rt->dst.dev);
		if (!IN_DEV_CONF_GET(in_dev, FORWARDING)) {
			if (rt->dst.error == kEHostUnreach) {
				__IP_INC_STATS(net, IPSTATS_MIB_INADDRERRORS);
				reason = SKB_DROP_REASON_IP_INADDRERRORS;
			} else if (rt->dst.error == ENETUNREACH) {
				__IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
				reason = SKB_DROP_REASON_IP_INNOROUTES;
			}
			goto out;
		}
		int code = ip_error_icmp_code(rt->dst.error);
		if (code < 0)
			goto out;
		if (rt->dst.error == ENETUNREACH) {
			__IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
			reason = SKB_DROP_REASON_IP_INNOROUTES;
		}
		/* Five errors per sender, then one a second; a sender the
		 * store has no record for is always answered. */
		bool send = true;
		struct inet_peer *peer =
			inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, l3mdev_master_ifindex_rcu(skb->dev));
		if (peer) {
			unsigned long now = jiffies;
			// Tokens are jiffies elapsed since the last error, capped at the burst. With a burst
			// of 5000 and a cost of 1000, a sender idle for 7000 ticks is cut to 5000 and has 4000
			// left after one answer. Below the cost nothing is deducted, so tokens keep building
			// up.
			peer->rate_tokens += now - peer->rate_last;
			if (peer->rate_tokens > (u32)READ_ONCE(ip_rt_error_burst))
				peer->rate_tokens = READ_ONCE(ip_rt_error_burst);
			peer->rate_last = now;
			if (peer->rate_tokens >= (u32)READ_ONCE(ip_rt_error_cost))
				peer->rate_tokens -= READ_ONCE(ip_rt_error_cost);
			else
				send = false;
		}
		if (send)
			__icmp_send(skb, ICMP_DEST_UNREACH, code, 0, &IPCB(skb)->opt);
	}
out:
	kfree_skb_reason(skb, reason);
	return 0;
}

// Output handler of multicast, local and failure input entries. Reaching it means a received
// packet's route was used for sending, so the packet is freed and a warning raised, while the
// caller gets 0.
int ip_rt_bug(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	pr_debug("%s: %pI4 -> %pI4, %s\n", __func__, &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
		 skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	WARN_ON(1);
	return 0;
}

} // extern "C"
