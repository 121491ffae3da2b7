/* The IPv6 output path: the fixed header of a packet a connection's
 * transport built, then every locally made or forwarded packet from the
 * local-out hook through the route's output method, the post-routing
 * hook, the MTU and segmentation decisions and the counters to the
 * neighbour layer.
 *
 * Routes, IPv6 device records and neighbours are read under RCU; a route
 * ip6_xmit is handed without a reference stays valid because the read
 * section lasts until the packet has left here. */
#include <korvu/addrconf.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/flow_dissector.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/lwtunnel.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/route.h>

namespace {

struct inet6_dev *route_idev(const struct dst_entry *dst) { return dst_rt6_info(dst)->rt6i_idev; }

/* The packet's flow hash, computed from the flow when it has none. */
u32 flow_hash(struct sk_buff *skb, struct flowi6 *fl6)
{
	if (!skb->l4_hash && !skb->sw_hash) {
		struct flow_keys keys;

		skb->hash = __get_hash_from_flowi6(fl6, &keys);
		skb->sw_hash = 1;
		skb->l4_hash = 1;
	}
	return skb->hash;
}

/* Another socket's multicast routing daemon or this device's membership
 * decides whether a multicast packet is looped back. */
bool mc_loop_wanted(const struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	/* Until IPv6 multicast routing: no routing socket asks for a copy
	 * of what this host sends, so only a group joined here does. */
	return ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr);
}

} // namespace

extern "C" {

bool ip6_autoflowlabel(struct net *net, const struct sock *sk)
{
	if (!inet_test_bit(INET_FLAGS_AUTOFLOWLABEL_SET, sk)) {
		const u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
		return mode == IP6_AUTO_FLOW_LABEL_OPTOUT || mode == IP6_AUTO_FLOW_LABEL_FORCED;
	}
	return inet_test_bit(INET_FLAGS_AUTOFLOWLABEL, sk);
}

__be32 ip6_make_flowlabel(struct net *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  struct flowi6 *fl6)
{
	flowlabel &= cpu_to_be32(0x000FFFFF);
	const u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
	if (flowlabel || mode == IP6_AUTO_FLOW_LABEL_OFF || (!autolabel && mode != IP6_AUTO_FLOW_LABEL_FORCED))
		return flowlabel;

	/* The hash rotated by 16 bits and laid over the label bits of the
	 * header word as it is stored. */
	const u32 hash = flow_hash(skb, fl6);
	u32 label = ((hash >> 24) & 0xF) << 16 | (hash & 0xFF) << 8 | ((hash >> 8) & 0xFF);
	if (READ_ONCE(net->ipv6.sysctl.flowlabel_state_ranges))
		label |= 0x80000;
	return cpu_to_be32(label);
}

int ip6_dst_hoplimit(struct dst_entry *dst)
{
	int hoplimit = dst_metric_raw(dst, RTAX_HOPLIMIT);

	if (hoplimit == 0) {
		/* The device's IPv6 setting, else the namespace's. */
		rcu_read_lock();
		const struct inet6_dev *idev = __in6_dev_get(dst->dev);
		const struct ipv6_devconf *all = dev_net(dst->dev)->ipv6.devconf_all;
		if (idev)
			hoplimit = READ_ONCE(idev->cnf.hop_limit);
		else if (all)
			hoplimit = READ_ONCE(all->hop_limit);
		rcu_read_unlock();
		if (hoplimit == 0)
			hoplimit = IPV6_DEFAULT_HOPLIMIT;
	}
	return hoplimit;
}

unsigned int ip6_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	unsigned int mtu;

	if (sk && sk_fullsock(sk) && dev_recursion_level() == 0 && inet6_sk(sk) && !ip6_sk_use_pmtu(sk)) {
		mtu = READ_ONCE(dst->dev->mtu);
		return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
	}
	return dst_mtu(dst);
}

int ip6_finish_output2(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct inet6_dev *idev = route_idev(dst);
	const unsigned int hh_len = ll_reserved_space(dev);
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;

	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		skb = skb_expand_head(skb, hh_len);
		if (!skb) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
			return -ENOMEM;
		}
	}

	if (ipv6_addr_is_multicast(daddr)) {
		if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop(sk) && mc_loop_wanted(skb)) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

			if (newskb)
				NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
					dev_loopback_xmit);
			if (ipv6_hdr(skb)->hop_limit == 0) {
				IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return 0;
			}
		}
		IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCAST, skb->len);
		/* Node-local scope stays on this host. */
		if ((ipv6_hdr(skb)->daddr.s6_addr[1] & 0x0f) <= IPV6_ADDR_SCOPE_NODELOCAL &&
		    !(dev->flags & IFF_LOOPBACK)) {
			kfree_skb(skb);
			return 0;
		}
	}

	if (dst->lwtstate && (dst->lwtstate->flags & LWTUNNEL_STATE_XMIT_REDIRECT)) {
		int res = lwtunnel_xmit(skb);

		if (res != LWTUNNEL_XMIT_CONTINUE)
			return res;
	}

	IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUT, skb->len);

	rcu_read_lock();
	const struct rt6_info *rt = dst_rt6_info(dst);
	const struct in6_addr *nexthop = &ipv6_hdr(skb)->daddr;
	if (rt->rt6i_flags & RTF_GATEWAY)
		nexthop = &rt->rt6i_gateway;
	else if ((rt->rt6i_flags & RTF_CACHE) && rt->rt6i_dst.plen == 128)
		nexthop = &rt->rt6i_dst.addr;
	struct neighbour *neigh = __neigh_lookup_noref(&nd_tbl, nexthop, dev);
	if (unlikely(!neigh))
		neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
	if (!IS_ERR(neigh)) {
		if (unlikely(skb->dst_pending_confirm)) {
			if (sk && sk_fullsock(sk) && READ_ONCE(sk->sk_dst_pending_confirm))
				WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
			if (READ_ONCE(neigh->confirmed) != jiffies)
				WRITE_ONCE(neigh->confirmed, jiffies);
		}
		int res = neigh_output(neigh, skb, false);
		rcu_read_unlock();
		return res;
	}
	rcu_read_unlock();

	IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTNOROUTES);
	kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
	return -EINVAL;
}

} // extern "C"

namespace {

int ip6_finish_output_gso(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	/* Segment here only when some segment would not fit. */
	if ((IP6CB(skb)->flags & IP6SKB_FAKEJUMBO) || skb_gso_validate_network_len(skb, mtu))
		return ip6_finish_output2(net, sk, skb);

	const netdev_features_t features = netif_skb_features(skb);
	struct sk_buff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);

	int ret = 0;
	struct sk_buff *nskb;
	skb_list_walk_safe(segs, segs, nskb) {
		skb_mark_not_on_list(segs);
		/* The last short segment needs no fragment header. */
		int err = segs->len > mtu ? ip6_fragment(net, sk, segs, ip6_finish_output2)
					  : ip6_finish_output2(net, sk, segs);
		if (err && ret == 0)
			ret = err;
	}
	return ret;
}

} // namespace

extern "C" {

} // extern "C"

static int __ip6_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	/* A policy found after source NAT: go through its bundle. */
	if (skb_dst(skb)->xfrm) {
		IP6CB(skb)->flags |= IP6SKB_REROUTED;
		return dst_output(net, sk, skb);
	}

	const unsigned int mtu = ip6_skb_dst_mtu(sk, skb);
	if (skb_is_gso(skb))
		return ip6_finish_output_gso(net, sk, skb, mtu);
	if (skb->len > mtu || (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
		return ip6_fragment(net, sk, skb, ip6_finish_output2);
	return ip6_finish_output2(net, sk, skb);
}

extern "C" {

/* The socket's group's egress programs may drop the packet, or let it go
 * with congestion told to the sender. */
int ip6_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = BPF_CGROUP_RUN_PROG_INET_EGRESS(sk, skb);

	switch (ret) {
	case NET_XMIT_SUCCESS:
		return __ip6_finish_output(net, sk, skb);
	case NET_XMIT_CN:
		return __ip6_finish_output(net, sk, skb) ?: ret;
	default:
		kfree_skb_reason(skb, SKB_DROP_REASON_BPF_CGROUP_EGRESS);
		return ret;
	}
}

int ip6_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev, *indev = skb->dev;
	struct inet6_dev *idev = route_idev(dst);

	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;

	if (unlikely(!idev || READ_ONCE(idev->cnf.disable_ipv6))) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
		return 0;
	}

	return NF_HOOK_COND(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip6_finish_output,
			    !(IP6CB(skb)->flags & IP6SKB_REROUTED));
}

int __ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int len = skb->len - sizeof(struct ipv6hdr);

	/* A jumbogram says its length in its hop-by-hop header. */
	if (len > IPV6_MAXPLEN)
		len = 0;
	ipv6_hdr(skb)->payload_len = htons((u16)len);
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);

	/* A device enslaved to an L3 master sends through the master. */
	skb = l3mdev_l3_out(skb_dst(skb)->dev, sk, skb, AF_INET6);
	if (unlikely(!skb))
		return 0;

	skb->protocol = htons(ETH_P_IPV6);
	return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = __ip6_local_out(net, sk, skb);

	if (likely(err == 1))
		err = dst_output(net, sk, skb);
	return err;
}

int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, __u32 mark,
	     struct ipv6_txoptions *opt, int tclass, u32 priority)
{
	struct net *net = sock_net(sk);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr *first_hop = (struct in6_addr *)fl6->daddr;
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	u8 proto = fl6->flowi6_proto;
	int ret = -EMSGSIZE;

	rcu_read_lock();
	struct inet6_dev *idev = route_idev(dst);
	unsigned int head_room = sizeof(struct ipv6hdr) + IPV6_JUMBO_HBH_LEN + ll_reserved_space(dev);
	if (opt)
		head_room += opt->opt_nflen + opt->opt_flen;

	if (unlikely(skb_headroom(skb) < head_room)) {
		skb = skb_expand_head(skb, head_room);
		if (!skb) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
			rcu_read_unlock();
			return -ENOBUFS;
		}
	}

	unsigned int seg_len = skb->len;
	if (opt) {
		seg_len += opt->opt_nflen + opt->opt_flen;
		if (opt->opt_flen)
			proto = ipv6_push_frag_opts(skb, opt, proto);
		if (opt->opt_nflen)
			proto = ipv6_push_nfrag_opts(skb, opt, proto, &first_hop, (struct in6_addr *)fl6->saddr);
	}

	if (unlikely(seg_len > IPV6_MAXPLEN)) {
		u8 *hop_jumbo = (u8 *)skb_push(skb, IPV6_JUMBO_HBH_LEN);
		const __be32 jumbo_len = htonl(seg_len + IPV6_JUMBO_HBH_LEN);

		hop_jumbo[0] = proto;
		hop_jumbo[1] = 0;
		hop_jumbo[2] = IPV6_TLV_JUMBO;
		hop_jumbo[3] = 4;
		memcpy(&hop_jumbo[4], &jumbo_len, sizeof(jumbo_len));
		proto = NEXTHDR_HOP;
		seg_len = 0;
		IP6CB(skb)->flags |= IP6SKB_FAKEJUMBO;
	}

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);

	int hlimit = np ? np->hop_limit : -1;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);

	ip6_flow_hdr(hdr, tclass,
		     ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, sk), fl6));
	hdr->payload_len = htons((u16)seg_len);
	hdr->nexthdr = proto;
	hdr->hop_limit = (u8)hlimit;
	memcpy(&hdr->saddr, fl6->saddr, sizeof(hdr->saddr));
	hdr->daddr = *first_hop;

	skb->protocol = htons(ETH_P_IPV6);
	skb->priority = priority;
	skb->mark = mark;

	const unsigned int mtu = dst_mtu(dst);
	if ((skb->len <= mtu) || skb->ignore_df || skb_is_gso(skb)) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTREQUESTS);

		/* A device enslaved to an L3 master sends through the master. */
		skb = l3mdev_l3_out(dev, (struct sock *)sk, skb, AF_INET6);
		if (unlikely(!skb)) {
			rcu_read_unlock();
			return 0;
		}
		ret = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, (struct sock *)sk, skb, nullptr, dst->dev,
			      dst_output);
		rcu_read_unlock();
		return ret;
	}

	skb->dev = dev;
	ipv6_local_error((struct sock *)sk, EMSGSIZE, fl6, mtu);
	IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	rcu_read_unlock();
	return ret;
}

} // extern "C"
