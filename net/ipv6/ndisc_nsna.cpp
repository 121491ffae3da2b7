/* Neighbour solicitations and advertisements: building and sending them
 * to resolve neighbours, probe for duplicates and announce addresses, and
 * receiving them into the neighbour cache, duplicate-address detection
 * and the answers given for proxied and anycast addresses. */
#include <korvu/ndisc.h>

#include <korvu/addrconf.h>
#include <korvu/etherdevice.h>
#include <korvu/ip6_route.h>
#include <korvu/l3mdev.h>
#include <korvu/ipv6.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rwlock.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_packet.h>

#include "ndisc_internal.h"

namespace {

/* The link-layer option of dev's own address, with the device's extras. */
void ndisc_fill_own_addr_option(struct sk_buff *skb, int type, struct net_device *dev, u8 icmp6_type)
{
	__ndisc_fill_addr_option(skb, type, dev->dev_addr, dev->addr_len, ndisc_addr_option_pad(dev->type));
	ndisc_ops_fill_addr_option(dev, skb, icmp6_type);
}

/* The proxy entry's router flag for addr on dev: 1 or 0, -1 without one. */
int pndisc_is_router(const void *pkey, struct net_device *dev)
{
	read_lock_bh(&nd_tbl.lock);
	struct pneigh_entry *n = __pneigh_lookup(&nd_tbl, dev_net(dev), pkey, dev);
	int ret = n ? !!(n->flags & NTF_ROUTER) : -1;
	read_unlock_bh(&nd_tbl.lock);
	return ret;
}

/* Whether a router takes an untracked advertisement from saddr. */
bool accept_untracked_na(struct net_device *dev, const struct in6_addr *saddr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	switch (READ_ONCE(idev->cnf.accept_untracked_na)) {
	case 1:
		return true;
	case 2:
		return ipv6_chk_prefix(saddr, dev) != 0;
	default:
		return false;
	}
}

} // namespace

extern "C" {

struct sk_buff *ndisc_ns_create(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *saddr,
				u64 nonce)
{
	if (!saddr)
		return nullptr;
	bool inc_opt = dev->addr_len && !ipv6_addr_any(saddr);
	int optlen = inc_opt ? ndisc_opt_addr_space(dev, NDISC_NEIGHBOUR_SOLICITATION) : 0;
	if (nonce)
		optlen += 8;

	struct sk_buff *skb = ndisc_alloc_skb(dev, (int)sizeof(struct nd_msg) + optlen);
	if (!skb)
		return nullptr;
	auto *msg = (struct nd_msg *)skb_put_zero(skb, sizeof(struct nd_msg));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	msg->target = *solicit;
	if (inc_opt)
		ndisc_fill_own_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev, NDISC_NEIGHBOUR_SOLICITATION);
	if (nonce) {
		auto *opt = (u8 *)skb_put(skb, 8);
		opt[0] = ND_OPT_NONCE;
		opt[1] = 1;
		memcpy(opt + 2, &nonce, 6);
	}
	return skb;
}

void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr, u64 nonce)
{
	struct in6_addr addr_buf;

	if (!saddr) {
		if (ipv6_get_lladdr(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
			return;
		saddr = &addr_buf;
	}
	struct sk_buff *skb = ndisc_ns_create(dev, solicit, saddr, nonce);
	if (skb)
		ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt)
{
	struct net *net = dev_net(dev);
	struct in6_addr tmpaddr;
	const struct in6_addr *src_addr;

	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1);
	if (ifp) {
		src_addr = solicited_addr;
		if (ifp->flags & IFA_F_OPTIMISTIC)
			override = false;
		inc_opt |= READ_ONCE(ifp->idev->cnf.force_tllao) != 0;
		ndisc_ifa_put(ifp);
	} else {
		/* An anycast or proxied target: answer from a source of this
		 * host. */
		struct sock *sk = net->ipv6.ndisc_sk;
		unsigned int prefs = sk ? inet6_sk(sk)->srcprefs : 0;
		if (ipv6_dev_get_saddr(net, dev, daddr, prefs, &tmpaddr))
			return;
		src_addr = &tmpaddr;
	}
	if (!dev->addr_len)
		inc_opt = false;
	int optlen = inc_opt ? ndisc_opt_addr_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT) : 0;

	struct sk_buff *skb = ndisc_alloc_skb(dev, (int)sizeof(struct nd_msg) + optlen);
	if (!skb)
		return;
	auto *msg = (struct nd_msg *)skb_put_zero(skb, sizeof(struct nd_msg));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	msg->icmph.icmp6_dataun.un_data8[0] = (u8)((router ? ND_NA_FLAG_ROUTER : 0) |
						   (solicited ? ND_NA_FLAG_SOLICITED : 0) |
						   (override ? ND_NA_FLAG_OVERRIDE : 0));
	msg->target = *solicited_addr;
	if (inc_opt)
		ndisc_fill_own_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev, NDISC_NEIGHBOUR_ADVERTISEMENT);
	ndisc_send_skb(skb, daddr, src_addr);
}

void ndisc_send_unsol_na(struct net_device *dev)
{
	struct inet6_dev *idev = in6_dev_get(dev);

	if (!idev)
		return;
	read_lock_bh(&idev->lock);
	struct inet6_ifaddr *ifa;
	list_for_each_entry (ifa, &idev->addr_list, if_list) {
		/* Addresses still being checked are not announced. */
		if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
			continue;
		ndisc_send_na(dev, &ndisc_all_nodes, &ifa->addr, READ_ONCE(idev->cnf.forwarding) != 0, false, true,
			      true);
	}
	read_unlock_bh(&idev->lock);
	in6_dev_put(idev);
}

enum skb_drop_reason ndisc_recv_ns(struct sk_buff *skb)
{
	auto *msg = (struct nd_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	int ndoptlen = (int)(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(struct nd_msg, opt)));
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	bool dad = ipv6_addr_any(saddr);
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct ndisc_options ndopts;
	const u8 *lladdr = nullptr;
	u64 nonce = 0;
	int is_router = -1;

	if (skb->len < sizeof(struct nd_msg))
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	if (ipv6_addr_is_multicast(&msg->target))
		return reason;
	/* A probe goes to the target's solicited-node group only. */
	if (dad && !ndisc_is_solicited_node(daddr))
		return reason;
	if (!ndisc_parse_options(dev, msg->opt, ndoptlen, &ndopts))
		return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
		if (!lladdr || dad)
			return reason;
	}
	if (ndopts.nd_opts_nonce && ndopts.nd_opts_nonce->nd_opt_len == 1)
		memcpy(&nonce, (u8 *)(ndopts.nd_opts_nonce + 1), 6);

	bool inc = ipv6_addr_is_multicast(daddr);
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
	if (!ifp && netif_is_l3_slave(dev)) {
		rcu_read_lock();
		struct net_device *mdev = netdev_master_upper_dev_get_rcu(dev);
		if (mdev)
			ifp = ipv6_get_ifaddr(net, &msg->target, mdev, 1);
		rcu_read_unlock();
	}

	if (ifp) {
		if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
			if (dad) {
				/* This host's own probe came back. */
				if (nonce != 0 && ifp->dad_nonce == nonce)
					goto out;
				/* Someone else probes for this tentative
				 * address: it is a duplicate. */
				addrconf_dad_failure(skb, ifp);
				return reason;
			}
			/* Until checked, only an optimistic address answers. */
			if (!(ifp->flags & IFA_F_OPTIMISTIC))
				goto out;
		}
		idev = ifp->idev;
	} else {
		idev = in6_dev_get(dev);
		if (!idev)
			return reason;
		const struct ipv6_devconf *all = net->ipv6.devconf_all;
		if (ipv6_chk_acast_addr(net, dev, &msg->target) ||
		    (READ_ONCE(idev->cnf.forwarding) &&
		     ((all && READ_ONCE(all->proxy_ndp)) || READ_ONCE(idev->cnf.proxy_ndp)) &&
		     (is_router = pndisc_is_router(&msg->target, dev)) >= 0)) {
			if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PACKET_HOST && inc &&
			    idev->nd_parms && NEIGH_VAR(idev->nd_parms, PROXY_DELAY) != 0) {
				/* Answer a broadcast solicitation after a
				 * random delay, once. */
				struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
				if (n)
					pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
				goto out;
			}
		} else {
			reason = SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST;
			goto out;
		}
	}

	if (is_router < 0)
		is_router = READ_ONCE(idev->cnf.forwarding) != 0;

	if (dad) {
		ndisc_send_na(dev, &ndisc_all_nodes, &msg->target, is_router != 0, false, ifp != nullptr, true);
		goto out;
	}

	if (inc)
		NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_mcast);
	else
		NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_ucast);

	{
		struct neighbour *neigh = __neigh_lookup(&nd_tbl, saddr, dev, !inc || lladdr || !dev->addr_len);
		if (neigh)
			ndisc_update(dev, neigh, lladdr, NUD_STALE,
				     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE,
				     NDISC_NEIGHBOUR_SOLICITATION, &ndopts);
		if (neigh || !dev->header_ops) {
			ndisc_send_na(dev, saddr, &msg->target, is_router != 0, true, ifp && inc, inc);
			reason = SKB_CONSUMED;
		}
		if (neigh)
			neigh_release(neigh);
	}

out:
	if (ifp)
		ndisc_ifa_put(ifp);
	else
		in6_dev_put(idev);
	return reason;
}

enum skb_drop_reason ndisc_recv_na(struct sk_buff *skb)
{
	auto *msg = (struct nd_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	int ndoptlen = (int)(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(struct nd_msg, opt)));
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct ndisc_options ndopts;
	const u8 *lladdr = nullptr;

	if (skb->len < sizeof(struct nd_msg))
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	u8 flags = msg->icmph.icmp6_dataun.un_data8[0];
	bool router = flags & ND_NA_FLAG_ROUTER;
	bool solicited = flags & ND_NA_FLAG_SOLICITED;
	bool override = flags & ND_NA_FLAG_OVERRIDE;

	if (ipv6_addr_is_multicast(&msg->target))
		return reason;
	if (ipv6_addr_is_multicast(daddr) && solicited)
		return reason;
	if (!solicited && idev && READ_ONCE(idev->cnf.drop_unsolicited_na))
		return reason;
	if (!ndisc_parse_options(dev, msg->opt, ndoptlen, &ndopts))
		return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
	if (ndopts.nd_opts_tgt_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, dev);
		if (!lladdr)
			return reason;
	}

	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
	if (ifp) {
		if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & IFA_F_TENTATIVE)) {
			addrconf_dad_failure(skb, ifp);
			return reason;
		}
		/* Someone answers for an address this host holds: only say so. */
		if (skb->pkt_type != PACKET_LOOPBACK && net_ratelimit())
			pr_warn("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n", ((const struct ethhdr *)skb_mac_header(skb))->h_source,
				&ifp->addr, ifp->idev->dev->name);
		ndisc_ifa_put(ifp);
		return reason;
	}

	struct neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
	u8 new_state = solicited ? NUD_REACHABLE : NUD_STALE;
	/* A router may learn a neighbour it never asked about. */
	if (!neigh && lladdr && idev && READ_ONCE(idev->cnf.forwarding) && accept_untracked_na(dev, saddr)) {
		neigh = __neigh_lookup(&nd_tbl, &msg->target, dev, 1);
		new_state = NUD_STALE;
	}
	if (!neigh)
		return reason;

	if (!(READ_ONCE(neigh->nud_state) & NUD_FAILED)) {
		const struct ipv6_devconf *all = net->ipv6.devconf_all;
		/* This host's own answer for a proxied address, come back. */
		if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && all && READ_ONCE(all->forwarding) &&
		    READ_ONCE(all->proxy_ndp) && pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0))
			goto out;
		u32 old_flags = neigh->flags;
		ndisc_update(dev, neigh, lladdr, new_state,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | (override ? NEIGH_UPDATE_F_OVERRIDE : 0) |
				     NEIGH_UPDATE_F_OVERRIDE_ISROUTER | (router ? NEIGH_UPDATE_F_ISROUTER : 0),
			     NDISC_NEIGHBOUR_ADVERTISEMENT, &ndopts);
		/* A router that became a host leads nowhere any more. */
		if ((old_flags & ~neigh->flags) & NTF_ROUTER) {
			struct in6_addr gw = *saddr;
			rt6_clean_tohost(net, &gw);
		}
		reason = SKB_CONSUMED;
	}
out:
	neigh_release(neigh);
	return reason;
}

} // extern "C"
