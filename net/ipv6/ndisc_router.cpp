/* Router discovery and redirects, and the entry of every received
 * neighbour-discovery message: router solicitations sent and (on a
 * router) received, router advertisements configuring the host (default
 * router, hop limit, neighbour timers, MTU, routes, prefixes and the
 * options user space wants), and redirects received and sent. */
#include <korvu/ndisc.h>

#include <korvu/addrconf.h>
#include <korvu/dst.h>
#include <korvu/icmpv6.h>
#include <korvu/inetpeer.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

#include "addrconf_auto_internal.h"
#include "ndisc_internal.h"

namespace {

/* The next option after cur up to end that user space is told about. */
struct nd_opt_hdr *ndisc_next_useropt(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	// The first step is unconditional, so cur itself is never returned and the caller must have
	// handled it already. Lengths are in units of 8 bytes: nd_opt_len 3 moves cur on by 24. A
	// length of 0 would leave cur in place, so options must have been parsed before they are
	// walked here. The end pointer is the last candidate itself, not the byte past it, hence the
	// <= in the final test.
	do {
		cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
	} while (cur < end && !ndisc_option_is_useropt(cur));
	return cur <= end && ndisc_option_is_useropt(cur) ? cur : nullptr;
}

/* Tells the option listeners of the namespace about one option. */
void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
	struct net *net = dev_net(ra->dev);
	auto *icmp6h = (struct icmp6hdr *)skb_transport_header(ra);
	int opt_len = opt->nd_opt_len << 3;
	// The payload is the fixed header followed by the raw option, reserved in one piece by
	// nlmsg_put; the sender's address comes after it as an attribute, with its own room in the
	// allocation.
	int base_size = (int)NLMSG_ALIGN(sizeof(struct nduseroptmsg) + opt_len);
	int err = -ENOBUFS;

	struct sk_buff *skb = nlmsg_new(sizeof(struct nduseroptmsg) + opt_len + nla_total_size(16), GFP_ATOMIC);
	if (!skb)
		goto errout;
	{
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size, 0);
		if (!nlh)
			goto nla_put_failure;
		auto *ndmsg = (struct nduseroptmsg *)nlmsg_data(nlh);
		ndmsg->nduseropt_family = AF_INET6;
		ndmsg->nduseropt_pad1 = 0;
		ndmsg->nduseropt_opts_len = (unsigned short)opt_len;
		ndmsg->nduseropt_ifindex = ra->dev->ifindex;
		ndmsg->nduseropt_icmp_type = icmp6h->icmp6_type;
		ndmsg->nduseropt_icmp_code = icmp6h->icmp6_code;
		ndmsg->nduseropt_pad2 = 0;
		ndmsg->nduseropt_pad3 = 0;
		memcpy(ndmsg + 1, opt, (size_t)opt_len);
		if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr))
			goto nla_put_failure;
		nlmsg_end(skb, nlh);
	}
	rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
	return;

nla_put_failure:
	kfree_skb(skb);
	err = -EMSGSIZE;
errout:
	// Listeners that cannot be given the message get an error on their sockets instead, so they
	// can tell that one was lost: ENOBUFS when allocation failed, EMSGSIZE when the message did
	// not fit.
	rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

/* Sets a neighbour parameter as configured for the device. */
void ndisc_parms_set(struct neigh_parms *p, int index, int val)
{
	// The bit records that this parameter has a value of the device's own; the value itself is
	// stored separately in data.
	set_bit(index, p->data_state);
	WRITE_ONCE(p->data[index], val);
}

/* An advertised time in milliseconds as jiffies, at least min. */
int ndisc_ms_to_jiffies(u32 ms, int min)
{
	// The product is taken in 64 bits because a u32 count of milliseconds times HZ can overflow
	// 32. Division rounds down, so small times may reach 0 and need the floor: with HZ at 250, 1
	// ms gives 0 and is raised to min, while 1000 ms gives 250.
	u64 j = (u64)ms * HZ / 1000;

	if (j > (u64)INT_MAX)
		j = INT_MAX;
	return (int)j < min ? min : (int)j;
}

} // namespace

extern "C" {

void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	bool send_sllao = dev->addr_len != 0;

	/* An optimistic address must not claim a link-layer address yet. */
	if (send_sllao) {
		// The lookup returns a held address, dropped again by ndisc_ifa_put. If saddr is not an
		// address of this device, the option is left out as well, since there is no owned address
		// to tie the link-layer address to.
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
		if (ifp) {
			if (ifp->flags & IFA_F_OPTIMISTIC)
				send_sllao = false;
			ndisc_ifa_put(ifp);
		} else {
			send_sllao = false;
		}
	}
	// The size is worked out only after send_sllao is final, so that the buffer and the options
	// written below agree.
	int optlen = send_sllao ? ndisc_opt_addr_space(dev, NDISC_ROUTER_SOLICITATION) : 0;
	struct sk_buff *skb = ndisc_alloc_skb(dev, (int)sizeof(struct rs_msg) + optlen);
	if (!skb)
		return;
	auto *msg = (struct rs_msg *)skb_put_zero(skb, sizeof(struct rs_msg));
	msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
	if (send_sllao) {
		__ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, dev->addr_len,
					 ndisc_addr_option_pad(dev->type));
		ndisc_ops_fill_addr_option(dev, skb, NDISC_ROUTER_SOLICITATION);
	}
	ndisc_send_skb(skb, daddr, saddr);
}

enum skb_drop_reason ndisc_recv_rs(struct sk_buff *skb)
{
	auto *rs = (struct rs_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct ndisc_options ndopts;
	const u8 *lladdr = nullptr;

	if (skb->len < sizeof(*rs))
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	if (!idev) {
		if (net_ratelimit())
			pr_err("ICMPv6: RS: can't find in6 device\n");
		return reason;
	}
	/* Only a router cares; a node without an address tells nothing. */
	if (!READ_ONCE(idev->cnf.forwarding) || ipv6_addr_any(saddr))
		return reason;
	// The length check above keeps the option length from going negative; ndisc_rcv has already
	// moved skb->data back to the ICMPv6 header, so skb->len counts from there.
	if (!ndisc_parse_options(skb->dev, rs->opt, (int)skb->len - (int)sizeof(*rs), &ndopts))
		return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, skb->dev);
		if (!lladdr)
			return reason;
	}
	struct neighbour *neigh = __neigh_lookup(&nd_tbl, saddr, skb->dev, 1);
	if (neigh) {
		// A solicitation without the option passes a null lladdr. NEIGH_UPDATE_F_ISROUTER is
		// absent, unlike in ndisc_router_discovery, because a node that solicits routers is acting
		// as a host.
		ndisc_update(skb->dev, neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
			     NDISC_ROUTER_SOLICITATION, &ndopts);
		neigh_release(neigh);
		reason = SKB_CONSUMED;
	}
	return reason;
}

enum skb_drop_reason ndisc_router_discovery(struct sk_buff *skb)
{
	auto *ra_msg = (struct ra_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct neighbour *neigh = nullptr;
	struct fib6_info *rt = nullptr;
	struct ndisc_options ndopts;
	bool send_ifinfo_notify = false;
	int optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(struct ra_msg);
	const u8 *ra_bytes = (const u8 *)&ra_msg->icmph;
	// Bytes 4 to 7 of the ICMPv6 header carry the hop limit, the flags and the router lifetime in
	// seconds, high byte first: 0x07 0x08 gives 1800.
	u8 hop_limit = ra_bytes[4], ra_flags = ra_bytes[5];
	u16 lifetime = (u16)(ra_bytes[6] << 8 | ra_bytes[7]);

	if (!(ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL))
		return reason;
	if (optlen < 0)
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST)
		return reason;
	struct inet6_dev *in6_dev = __in6_dev_get(dev);
	if (!in6_dev) {
		if (net_ratelimit())
			pr_err("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
		return reason;
	}
	if (!ndisc_parse_options(dev, (u8 *)(ra_msg + 1), optlen, &ndopts))
		return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;

	// Either condition skips the link settings and the default router, but the sender is still
	// entered as a neighbour at the label. Refused advertisements stop after that.
	if (!ipv6_accept_ra(in6_dev) || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		goto skip_linkparms;

	{
		// The braces around these declarations matter: C++ does not let a goto jump past an
		// initialised variable into its scope, and the jumps to the labels below cross this block.
		u32 old_if_flags = in6_dev->if_flags;
		u32 if_flags = old_if_flags;
		if (if_flags & IDEV_RS_SENT)
			if_flags |= IDEV_RA_RCVD;
		// Both flags are rebuilt from each accepted advertisement, so one the router has stopped
		// sending is cleared. Listeners are notified only if the combined result differs.
		if_flags &= ~(IDEV_RA_MANAGED | IDEV_RA_OTHERCONF);
		if (ra_flags & ND_RA_FLAG_MANAGED)
			if_flags |= IDEV_RA_MANAGED;
		if (ra_flags & ND_RA_FLAG_OTHER)
			if_flags |= IDEV_RA_OTHERCONF;
		WRITE_ONCE(in6_dev->if_flags, if_flags);
		if (old_if_flags != if_flags)
			send_ifinfo_notify = true;
	}

	if (!READ_ONCE(in6_dev->cnf.accept_ra_defrtr))
		goto skip_defrtr;
	// A lifetime of 0 must get past this minimum, because it withdraws the router and has to reach
	// the deletion below. Skipping here also skips the hop limit, but not the neighbour timers.
	if (lifetime != 0 && lifetime < READ_ONCE(in6_dev->cnf.accept_ra_min_lft))
		goto skip_defrtr;
	/* This host's own advertisement, looped back, names no router. */
	if (!READ_ONCE(in6_dev->cnf.accept_ra_from_local) && ipv6_chk_addr(net, saddr, dev, 0))
		goto skip_defrtr;

	{
		// The preference is a two-bit field: flags of 0x08 give 1. The invalid encoding, and any
		// value when preferences are not accepted, counts as medium.
		unsigned int pref = (ra_flags >> 3) & 0x3;
		if (pref == ICMPV6_ROUTER_PREF_INVALID || !READ_ONCE(in6_dev->cnf.accept_ra_rtr_pref))
			pref = ICMPV6_ROUTER_PREF_MEDIUM;
		u32 defrtr_usr_metric = READ_ONCE(in6_dev->cnf.ra_defrtr_metric);

		rt = rt6_get_dflt_router(net, saddr, dev);
		if (rt) {
			neigh = ip6_neigh_lookup(&rt->fib6_nh->fib_nh_gw6, rt->fib6_nh->fib_nh_dev, nullptr, saddr);
			if (!neigh) {
				if (net_ratelimit())
					pr_err("ICMPv6: RA: %s got default router without neighbour\n", __func__);
				fib6_info_release(rt);
				return reason;
			}
		}
		// A changed metric is handled as delete and add, so the block below builds the route anew
		// when the lifetime is not 0. The reference from the lookup goes with the deletion;
		// clearing rt keeps the exit path from releasing it again.
		if (rt && (lifetime == 0 || rt->fib6_metric != defrtr_usr_metric)) {
			ip6_del_rt(net, rt, false);
			rt = nullptr;
		}
		if (!rt && lifetime) {
			rt = rt6_add_dflt_router(net, saddr, dev, pref, defrtr_usr_metric, lifetime);
			if (!rt) {
				if (net_ratelimit())
					pr_err("ICMPv6: RA: %s failed to add default route\n", __func__);
				goto out;
			}
			// The neighbour found through the deleted route is still held at this point and must
			// be dropped before the pointer is overwritten.
			if (neigh)
				neigh_release(neigh);
			neigh = ip6_neigh_lookup(&rt->fib6_nh->fib_nh_gw6, rt->fib6_nh->fib_nh_dev, nullptr, saddr);
			if (!neigh) {
				if (net_ratelimit())
					pr_err("ICMPv6: RA: %s got default router without neighbour\n", __func__);
				fib6_info_release(rt);
				return reason;
			}
			neigh->flags |= NTF_ROUTER;
		} else if (rt && ((rt->fib6_flags & RTF_PREF_MASK) >> 27) != pref) {
			struct nl_info nlinfo = {.nlh = nullptr, .nl_net = net, .portid = 0};
			// Only the preference changed, so the route is edited in place and announced as a
			// replacement. The field sits at bit 27 of the route flags, which is why the
			// comparison shifts by 27.
			rt->fib6_flags = (rt->fib6_flags & ~RTF_PREF_MASK) | RTF_PREF(pref);
			inet6_rt_notify(RTM_NEWROUTE, rt, &nlinfo, NLM_F_REPLACE);
		}
		if (rt) {
			struct fib6_table *table = rt->fib6_table;
			spin_lock_bh(&table->tb6_lock);
			// A route that is still set here has a nonzero lifetime, since 0 deleted it above.
			// Each advertisement therefore pushes the expiry forward: 1800 means jiffies + 1800 *
			// HZ. The expiry and the entry on the collector's list change together under the table
			// lock.
			fib6_set_expires(rt, jiffies + (unsigned long)HZ * lifetime);
			fib6_add_gc_list(rt);
			spin_unlock_bh(&table->tb6_lock);
		}
		int min_hop_limit = READ_ONCE(in6_dev->cnf.accept_ra_min_hop_limit);
		// A hop limit of 0 means the router specifies none. A configured minimum of 256 or more
		// turns the whole step off, as no u8 value could reach it.
		if (min_hop_limit < 256 && hop_limit && hop_limit >= min_hop_limit) {
			WRITE_ONCE(in6_dev->cnf.hop_limit, hop_limit);
			if (rt)
				fib6_metric_set(rt, RTAX_HOPLIMIT, hop_limit);
		}
	}

skip_defrtr:
	if (in6_dev->nd_parms) {
		struct neigh_parms *p = in6_dev->nd_parms;
		u32 rtime = ntohl(ra_msg->retrans_timer);
		if (rtime) {
			// Zero in either timer field means unspecified and leaves the current value alone. The
			// floors are a hundredth of a second here and a tenth for the reachable time, so a
			// tiny advertised value cannot become 0 jiffies.
			ndisc_parms_set(p, NEIGH_VAR_RETRANS_TIME, ndisc_ms_to_jiffies(rtime, HZ / 100));
			WRITE_ONCE(in6_dev->tstamp, jiffies);
			send_ifinfo_notify = true;
		}
		rtime = ntohl(ra_msg->reachable_time);
		if (rtime) {
			int base = ndisc_ms_to_jiffies(rtime, HZ / 10);
			if (base != NEIGH_VAR(p, BASE_REACHABLE_TIME)) {
				ndisc_parms_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, base);
				ndisc_parms_set(p, NEIGH_VAR_GC_STALETIME, 3 * base);
				// The randomised time actually in use is drawn again at once from the new base,
				// instead of keeping one derived from the old base.
				p->reachable_time = (int)neigh_rand_reach_time((unsigned long)base);
				WRITE_ONCE(in6_dev->tstamp, jiffies);
				send_ifinfo_notify = true;
			}
		}
	}

skip_linkparms:
	// A neighbour held from the default router step is reused. Otherwise, for instance after a
	// jump or a withdrawn router, it is looked up or created here, so one reference is held in
	// both cases.
	if (!neigh)
		neigh = __neigh_lookup(&nd_tbl, saddr, dev, 1);
	if (neigh) {
		const u8 *lladdr = nullptr;
		if (ndopts.nd_opts_src_lladdr) {
			lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
			if (!lladdr)
				goto out;
		}
		ndisc_update(dev, neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
				     NEIGH_UPDATE_F_ISROUTER,
			     NDISC_ROUTER_ADVERTISEMENT, &ndopts);
		reason = SKB_CONSUMED;
	}

	// This test is repeated because skip_linkparms is reached for two reasons. A refused
	// advertisement ends here, whereas one of type NODEFAULT goes on to the route options.
	if (!ipv6_accept_ra(in6_dev))
		goto out;

	if ((READ_ONCE(in6_dev->cnf.accept_ra_from_local) || !ipv6_chk_addr(net, saddr, dev, 0)) &&
	    READ_ONCE(in6_dev->cnf.accept_ra_rtr_pref) && ndopts.nd_opts_ri) {
		int min_plen = READ_ONCE(in6_dev->cnf.accept_ra_rt_info_min_plen);
		int max_plen = READ_ONCE(in6_dev->cnf.accept_ra_rt_info_max_plen);
		for (struct nd_opt_hdr *p = ndopts.nd_opts_ri; p; p = ndisc_next_option(p, ndopts.nd_opts_ri_end)) {
			const u8 *ri = (const u8 *)p;
			int plen = ri[2];
			u32 ri_lifetime = (u32)ri[4] << 24 | (u32)ri[5] << 16 | (u32)ri[6] << 8 | ri[7];
			// A route of prefix length 0 is a default route by another name, so it obeys the same
			// restrictions as the default router itself.
			if (plen == 0 && (skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT ||
					  !READ_ONCE(in6_dev->cnf.accept_ra_defrtr)))
				continue;
			// As with the router lifetime, 0 is let through because it withdraws the route.
			if (ri_lifetime != 0 && ri_lifetime < (u32)READ_ONCE(in6_dev->cnf.accept_ra_min_lft))
				continue;
			if (plen < min_plen || plen > max_plen)
				continue;
			rt6_route_rcv(dev, (u8 *)p, p->nd_opt_len << 3, saddr);
		}
	}

	/* A router that must not be a default router configures nothing. */
	if (skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		goto out;

	if (READ_ONCE(in6_dev->cnf.accept_ra_pinfo) && ndopts.nd_opts_pi) {
		for (struct nd_opt_hdr *p = ndopts.nd_opts_pi; p; p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
			addrconf_prefix_rcv(dev, (u8 *)p, p->nd_opt_len << 3, ndopts.nd_opts_src_lladdr != nullptr);
	}

	if (ndopts.nd_opts_mtu && READ_ONCE(in6_dev->cnf.accept_ra_mtu)) {
		__be32 n;
		// The value lies 4 bytes into the option: 2 bytes of type and length, skipped by the + 1,
		// then 2 reserved ones. It is copied bytewise, which needs no alignment.
		memcpy(&n, (u8 *)(ndopts.nd_opts_mtu + 1) + 2, sizeof(n));
		u32 mtu = ntohl(n);
		if (READ_ONCE(in6_dev->ra_mtu) != mtu) {
			WRITE_ONCE(in6_dev->ra_mtu, mtu);
			send_ifinfo_notify = true;
		}
		// The advertised value is recorded and reported even when it is not applied. On a device
		// with an MTU of 1500, 1400 is adopted, while 9000 or 1000 only changes ra_mtu.
		if (mtu >= IPV6_MIN_MTU && mtu <= dev->mtu && (u32)READ_ONCE(in6_dev->cnf.mtu6) != mtu) {
			WRITE_ONCE(in6_dev->cnf.mtu6, (s32)mtu);
			if (rt)
				fib6_metric_set(rt, RTAX_MTU, mtu);
			rt6_mtu_change(dev, mtu);
		}
	}

	if (ndopts.nd_useropts) {
		for (struct nd_opt_hdr *p = ndopts.nd_useropts; p; p = ndisc_next_useropt(p, ndopts.nd_useropts_end))
			ndisc_ra_useropt(skb, p);
	}

out:
	// The exits that jump here may still hold the route and the neighbour. The notification comes
	// last, so several changes in one advertisement produce a single message.
	fib6_info_release(rt);
	if (neigh)
		neigh_release(neigh);
	if (send_ifinfo_notify)
		inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
	return reason;
}

enum skb_drop_reason ndisc_redirect_rcv(struct sk_buff *skb)
{
	auto *msg = (struct rd_msg *)skb_transport_header(skb);
	int ndoptlen = (int)(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(struct rd_msg, opt)));
	struct ndisc_options ndopts;

	if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		return SKB_DROP_REASON_NOT_SPECIFIED;
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL))
		return SKB_DROP_REASON_NOT_SPECIFIED;
	if (!ndisc_parse_options(skb->dev, msg->opt, ndoptlen, &ndopts))
		return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	// Without the quoted packet there is no flow to match the redirect to, so it is handled by the
	// receiving interface alone.
	if (!ndopts.nd_opts_rh) {
		ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex);
		return SKB_DROP_REASON_NOT_SPECIFIED;
	}
	/* The quoted packet starts 8 bytes into the option. */
	u8 *hdr = (u8 *)ndopts.nd_opts_rh + 8;
	// The pull leaves skb->data at the quoted packet, where icmpv6_notify expects it. If this is
	// the first option, that is 40 bytes of message plus 8 of option header, 48 in all.
	if (!pskb_pull(skb, (unsigned int)(hdr - skb_transport_header(skb))))
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	return icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct sock *sk = net->ipv6.ndisc_sk;
	struct in6_addr saddr_buf;
	struct flowi6 fl6;
	u8 ha_buf[MAX_ADDR_LEN], *ha = nullptr;
	u8 ops_data_buf[MAX_ADDR_LEN], *ops_data = nullptr;
	int optlen = 0;

	// When the packet is attributed to an L3 master device, the redirect must leave by the member
	// interface it really came in on.
	if (netif_is_l3_master(skb->dev)) {
		dev = dev_get_by_index_rcu(net, IP6CB(skb)->iif);
		if (!dev)
			return;
	}
	if (ipv6_get_lladdr(dev, &saddr_buf, IFA_F_TENTATIVE))
		return;
	// A target equal to the destination says that the destination is itself on the link. Otherwise
	// the target names a better router, which must be given by its link-local unicast address.
	if (!ipv6_addr_equal(&ipv6_hdr(skb)->daddr, target) &&
	    ipv6_addr_type(target) != (int)(IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
		return;

	icmpv6_flow_init(sk, &fl6, NDISC_REDIRECT, &saddr_buf, &ipv6_hdr(skb)->saddr, dev->ifindex);
	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
	// The route lookup reports failure inside a dst that is still referenced, so it has to be
	// released. The transform lookup below returns an error pointer instead, with nothing left to
	// release.
	if (dst->error) {
		dst_release(dst);
		return;
	}
	dst = xfrm_lookup_route(net, dst, flowi6_to_flowi(&fl6), nullptr, 0);
	if (IS_ERR(dst))
		return;
	if (dst_rt6_info(dst)->rt6i_flags & RTF_GATEWAY)
		goto release; /* the source is not a neighbour */

	{
		struct inetpeer_addr key = {};
		key.a6 = ipv6_hdr(skb)->saddr;
		key.family = AF_INET6;
		/* The record needs no reference inside this RCU read section. */
		struct inet_peer *peer = inet_getpeer(net->ipv6.peers, &key);
		bool allowed = inet_peer_xrlim_allow(peer, 1 * HZ);
		if (!allowed)
			goto release;
	}

	if (dev->addr_len) {
		struct neighbour *neigh = ip6_dst_neigh_lookup(skb_dst(skb), nullptr, target);
		if (!neigh)
			goto release;
		// The address is copied under the lock, so a concurrent update cannot yield a mix of old
		// and new bytes. If the neighbour has no valid address, ha stays null and the redirect
		// goes out without that option.
		read_lock_bh(&neigh->lock);
		if (neigh->nud_state & NUD_VALID) {
			memcpy(ha_buf, neigh->ha, dev->addr_len);
			read_unlock_bh(&neigh->lock);
			ha = ha_buf;
			optlen += ndisc_opt_addr_space(dev, NDISC_REDIRECT) - ndisc_ops_opt_addr_space(dev, NDISC_REDIRECT) +
				  ndisc_ops_redirect_opt_addr_space(dev, neigh, ops_data_buf, &ops_data);
		} else {
			read_unlock_bh(&neigh->lock);
		}
		neigh_release(neigh);
	}

	{
		// The whole redirect must fit in 1280 bytes: less 40 of IPv6 header and 40 of message,
		// 1200 remain, and 1192 after an 8-byte address option. Option lengths count 8-byte units,
		// so the size is rounded down: a 100-byte packet gives 108, then 104, of which 96 bytes
		// are quoted.
		int rd_len = (int)(IPV6_MIN_MTU - sizeof(struct ipv6hdr) - sizeof(struct rd_msg)) - optlen;
		if ((int)skb->len + 8 < rd_len)
			rd_len = (int)skb->len + 8;
		rd_len &= ~0x7;
		optlen += rd_len;

		struct sk_buff *buff = ndisc_alloc_skb(dev, (int)sizeof(struct rd_msg) + optlen);
		if (!buff)
			goto release;
		auto *msg = (struct rd_msg *)skb_put_zero(buff, sizeof(struct rd_msg));
		msg->icmph.icmp6_type = NDISC_REDIRECT;
		msg->target = *target;
		msg->dest = ipv6_hdr(skb)->daddr;
		if (ha) {
			__ndisc_fill_addr_option(buff, ND_OPT_TARGET_LL_ADDR, ha, dev->addr_len,
						 ndisc_addr_option_pad(dev->type));
			ndisc_ops_fill_redirect_addr_option(dev, buff, ops_data);
		}
		if (rd_len) {
			auto *opt = (u8 *)skb_put_zero(buff, (unsigned int)rd_len);
			opt[0] = ND_OPT_REDIRECT_HDR;
			opt[1] = (u8)(rd_len >> 3);
			skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8);
		}
		// The new packet takes over the route reference, which is why this path returns without
		// passing through release.
		skb_dst_set(buff, dst);
		ndisc_send_skb(buff, &ipv6_hdr(skb)->saddr, &saddr_buf);
		return;
	}

release:
	dst_release(dst);
}

enum skb_drop_reason ndisc_rcv(struct sk_buff *skb)
{
	struct inet6_dev *idev = __in6_dev_get(skb->dev);

	if (!idev)
		return SKB_DROP_REASON_IPV6_NDISC_FRAG;
	if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && READ_ONCE(idev->cnf.suppress_frag_ndisc)) {
		if (net_ratelimit())
			pr_warn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling "
				"suppress_frag_ndisc.\n");
		return SKB_DROP_REASON_IPV6_NDISC_FRAG;
	}
	// The handlers read the message and its options through plain pointers, so the data must be
	// contiguous. This has to come before msg is taken, because linearizing can move the data.
	if (skb_linearize(skb))
		return SKB_DROP_REASON_NOMEM;
	auto *msg = (struct nd_msg *)skb_transport_header(skb);
	__skb_push(skb, (unsigned int)(skb->data - skb_transport_header(skb)));

	// Forwarding lowers the hop limit, so a value of 255 shows that the packet was sent from this
	// link and crossed no router.
	if (ipv6_hdr(skb)->hop_limit != 255)
		return SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT;
	if (msg->icmph.icmp6_code != 0)
		return SKB_DROP_REASON_IPV6_NDISC_BAD_CODE;

	switch (msg->icmph.icmp6_type) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		// This reuses the control area of the packet, so the fragment flag in IP6CB must have been
		// read before it is cleared.
		memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
		return ndisc_recv_ns(skb);
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		return ndisc_recv_na(skb);
	case NDISC_ROUTER_SOLICITATION:
		return ndisc_recv_rs(skb);
	case NDISC_ROUTER_ADVERTISEMENT:
		return ndisc_router_discovery(skb);
	case NDISC_REDIRECT:
		return ndisc_redirect_rcv(skb);
	default:
		return SKB_DROP_REASON_NOT_SPECIFIED;
	}
}

} // extern "C"
