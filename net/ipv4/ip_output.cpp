/* The IPv4 output path: headers for packets a transport built, then every
 * locally made or forwarded packet from the local-out hook through the
 * route's output method, the post-routing hook, the MTU and segmentation
 * decisions and the counters to the neighbour layer.
 *
 * Called with the socket locked (TCP) or from soft-interrupt context.
 * A route __ip_queue_xmit attaches without a reference stays valid
 * because the RCU read lock is held until the packet has left here. */
#include <korvu/bpf-cgroup.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/lwtunnel.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/request_sock.h>
#include <korvu/route.h>
#include <korvu/arp.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>

namespace {

// The lock is either a flag on the route itself or the MTU's bit in the RTAX_LOCK metric, a mask
// indexed by metric number.
bool route_mtu_locked(const struct rtable *rt)
{
	return rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1 << RTAX_MTU));
}

bool sk_is_tcp_stream(const struct sock *sk)
{
	return sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP &&
	       (sk->sk_family == AF_INET || sk->sk_family == AF_INET6);
}

} // namespace

/* The DF-bit decision of a socket for a route. */
bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	// DO sets the bit even on a route with a locked MTU; WANT gives way to the lock, so such
	// packets may be fragmented.
	u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);

	return pmtudisc == IP_PMTUDISC_DO ||
	       (pmtudisc == IP_PMTUDISC_WANT && !route_mtu_locked(dst_rtable(dst)));
}

/* The socket's unicast TTL, else the route's, else the namespace's. */
int ip_select_ttl(const struct sock *sk, const struct dst_entry *dst)
{
	// A negative socket value means unset, as does a zero hop-limit metric.
	int ttl = READ_ONCE(inet_sk(sk)->uc_ttl);

	if (ttl < 0) {
		ttl = dst_metric_raw(dst, RTAX_HOPLIMIT);
		if (ttl == 0)
			ttl = READ_ONCE(dev_net(dst->dev)->ipv4.sysctl_ip_default_ttl);
	}
	return ttl;
}

/* The identification of a header this path builds. */
void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs)
{
	struct iphdr *iph = ip_hdr(skb);

	// A segmented packet uses up one identification per segment. gso_segs can be 0 for a plain
	// packet, which still needs one.
	if (segs < 1)
		segs = 1;
	if (sk && inet_sk(sk)->inet_daddr) {
		int val;

		/* The caller owns a TCP socket; others may send at once. */
		if (sk_is_tcp_stream(sk)) {
			// The packet takes the old value: at 100 with 3 segments it uses 100 and the next
			// packet starts at 103. Separate read and write are enough under the socket lock.
			val = atomic_read(&inet_sk(sk)->inet_id);
			atomic_set(&inet_sk(sk)->inet_id, val + segs);
		} else {
			// One atomic step, so that concurrent senders do not draw the same value. Here the
			// packet takes the value after the addition.
			val = atomic_add_return(segs, &inet_sk(sk)->inet_id);
		}
		iph->id = htons((u16)val);
		return;
	}
	// A packet that may not be fragmented needs no identification. With ignore_df set it may still
	// be fragmented locally, so a real one is chosen.
	if ((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) {
		iph->id = 0;
	} else {
		__ip_select_ident(net, iph, segs);
	}
}

// The largest packet the route takes. A full socket that does not use the path MTU gets the
// device's; others try the learned path MTU, the route metric, then the device. The result is
// capped at IP_MAX_MTU and reduced by the room a lightweight tunnel needs.
unsigned int ip_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	unsigned int mtu;

	if (sk && sk_fullsock(sk) && !ip_sk_use_pmtu(sk)) {
		mtu = READ_ONCE(dev->mtu);
		if (mtu > IP_MAX_MTU)
			mtu = IP_MAX_MTU;
		return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
	}

	const struct rtable *rt = dst_rtable(dst);
	bool forwarding = IPCB(skb)->flags & IPSKB_FORWARDED;
	struct net *net = dev_net(dev);

	mtu = 0;
	// A forwarded packet ignores the learned value unless the sysctl allows it or the MTU is
	// locked.
	if (READ_ONCE(net->ipv4.sysctl_ip_fwd_use_pmtu) || route_mtu_locked(rt) || !forwarding) {
		// An expiry of 0 means the learned value does not expire.
		if (rt->rt_pmtu && !(rt->dst.expires && time_after_eq(jiffies, rt->dst.expires)))
			mtu = rt->rt_pmtu;
	}
	if (!mtu)
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = READ_ONCE(dev->mtu);
		// With no better value known, a locked route through a gateway is held to 576, so a device
		// MTU of 1500 gives 576.
		if (route_mtu_locked(rt) && rt->rt_uses_gateway && mtu > 576)
			mtu = 576;
	}
	if (mtu > IP_MAX_MTU)
		mtu = IP_MAX_MTU;
	return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
}

namespace {

// Hands the packet to the neighbour layer. The packet is used up on each path, so callers must not
// touch it after an error either.
int ip_finish_output2(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct rtable *rt = dst_rtable(dst);
	struct net_device *dev = dst->dev;
	unsigned int hh_len = ll_reserved_space(dev);
	struct neighbour *neigh;
	bool is_v6gw = false;

	if (rt->rt_type == RTN_MULTICAST)
		IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTMCAST, skb->len);
	else if (rt->rt_type == RTN_BROADCAST)
		IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTBCAST, skb->len);
	IP_UPD_PO_STATS(net, IPSTATS_MIB_OUT, skb->len);

	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		skb = skb_expand_head(skb, hh_len);
		// On failure no packet is left here to free.
		if (!skb)
			return -ENOMEM;
	}

	// The tunnel may take the packet over; unless it says to continue, its result is final.
	if (dst->lwtstate && (dst->lwtstate->flags & LWTUNNEL_STATE_XMIT_REDIRECT)) {
		int res = lwtunnel_xmit(skb);

		if (res != LWTUNNEL_XMIT_CONTINUE)
			return res;
	}

	// The lookup takes no reference on the neighbour, so the read lock must last until
	// neigh_output has returned.
	rcu_read_lock();
	if (rt->rt_gw_family == AF_INET6) {
		is_v6gw = true;
		neigh = __neigh_lookup_noref(&nd_tbl, &rt->rt_gw6, dev);
		if (unlikely(!neigh))
			neigh = __neigh_create(&nd_tbl, &rt->rt_gw6, dev, false);
	} else {
		// The next hop is the IPv4 gateway, or the destination itself when there is none. Loopback
		// and point-to-point devices use key 0, so their destinations share one neighbour entry.
		__be32 key = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : ip_hdr(skb)->daddr;

		if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
			key = 0;
		neigh = __neigh_lookup_noref(&arp_tbl, &key, dev);
		if (unlikely(!neigh))
			neigh = __neigh_create(&arp_tbl, &key, dev, false);
	}
	if (!IS_ERR(neigh)) {
		int res;

		// The transport has seen the peer answer, so the entry is marked as confirmed. Comparing
		// first avoids needless writes to data shared between CPUs.
		if (unlikely(skb->dst_pending_confirm)) {
			if (sk && sk_fullsock(sk) && READ_ONCE(sk->sk_dst_pending_confirm))
				WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
			if (READ_ONCE(neigh->confirmed) != jiffies)
				WRITE_ONCE(neigh->confirmed, jiffies);
		}
		res = neigh_output(neigh, skb, is_v6gw);
		rcu_read_unlock();
		return res;
	}
	rcu_read_unlock();

	if (net_ratelimit())
		pr_debug("%s: No header cache and no neighbour!\n", __func__);
	kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
	return PTR_ERR(neigh);
}

int ip_finish_output_gso(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	struct sk_buff *segs, *nskb;
	netdev_features_t features;
	int ret = 0;

	if (skb_gso_validate_network_len(skb, mtu))
		return ip_finish_output2(net, sk, skb);

	/* Some segment would exceed the MTU: segment here, then fragment
	 * each segment as needed. */
	features = netif_skb_features(skb);
	// Masking out the GSO features forces segmentation in software, so that the pieces can be
	// fragmented one by one.
	segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);

	skb_list_walk_safe(segs, segs, nskb) {
		int err;

		// The walk has already saved the next segment, so this one can be unlinked before it is
		// handed on.
		skb_mark_not_on_list(segs);
		err = ip_fragment(net, sk, segs, mtu, ip_finish_output2);
		// The first error is the one reported; the remaining segments are still sent.
		if (err && ret == 0)
			ret = err;
	}
	return ret;
}

int __ip_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	unsigned int mtu;

	/* A policy found after source NAT: go through its bundle. */
	if (skb_dst(skb)->xfrm) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(net, sk, skb);
	}

	mtu = ip_skb_dst_mtu(sk, skb);
	// Tested before the length, because a GSO packet may exceed the MTU while its segments fit.
	if (skb_is_gso(skb))
		return ip_finish_output_gso(net, sk, skb, mtu);
	// A nonzero frag_max_size sends the packet through ip_fragment even when it fits the MTU.
	if (skb->len > mtu || IPCB(skb)->frag_max_size)
		return ip_fragment(net, sk, skb, mtu, ip_finish_output2);
	return ip_finish_output2(net, sk, skb);
}

/* The socket's group's egress programs may drop the packet, or let it go
 * with congestion told to the sender. */
int ip_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = BPF_CGROUP_RUN_PROG_INET_EGRESS(sk, skb);

	switch (ret) {
	case NET_XMIT_SUCCESS:
		return __ip_finish_output(net, sk, skb);
	case NET_XMIT_CN:
		// A send error wins; a successful send still returns NET_XMIT_CN so that the sender hears
		// of the congestion.
		return __ip_finish_output(net, sk, skb) ?: ret;
	default:
		kfree_skb_reason(skb, SKB_DROP_REASON_BPF_CGROUP_EGRESS);
		return ret;
	}
}

int ip_mc_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct rtable *new_rt;
	int ret;

	/* The looped copy passes the sender's egress programs too. */
	ret = BPF_CGROUP_RUN_PROG_INET_EGRESS(sk, skb);
	if (ret) {
		kfree_skb_reason(skb, SKB_DROP_REASON_BPF_CGROUP_EGRESS);
		return ret;
	}

	/* The looped copy takes a route of the loopback device, so that
	 * receive-side packet information reports its own interface. */
	new_rt = rt_dst_clone(net->loopback_dev, skb_rtable(skb));
	// If the clone fails, the copy is still looped back with its present route.
	if (new_rt) {
		new_rt->rt_iif = 0;
		skb_dst_drop(skb);
		skb_dst_set(skb, &new_rt->dst);
	}
	ret = dev_loopback_xmit(net, sk, skb);
	return ret;
}

} // namespace

extern "C" {

void ip_send_check(struct iphdr *iph)
{
	// The checksum field is part of the summed header and must be zero meanwhile. Any later change
	// to the header needs another call.
	iph->check = 0;
	iph->check = ip_fast_csum((u8 *)iph, iph->ihl);
}

// Returns 1 when the caller must go on to dst_output, as ip_local_out does. With any other result
// the packet has been taken and must not be used.
int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);

	IP_INC_STATS(net, IPSTATS_MIB_OUTREQUESTS);

	// A longer GSO packet does not fit the 16-bit field and carries 0; for TCP, ip_rcv_core then
	// takes the length from the buffer.
	iph->tot_len = skb->len <= IP_MAX_MTU ? htons(skb->len) : 0;
	ip_send_check(iph);

	/* A device enslaved to an L3 master sends through the master. */
	skb = l3mdev_l3_out(skb_dst(skb)->dev, sk, skb, AF_INET);
	if (unlikely(!skb))
		return 0;

	skb->protocol = htons(ETH_P_IP);
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = __ip_local_out(net, sk, skb);

	if (likely(err == 1))
		err = dst_output(net, sk, skb);
	return err;
}

int dst_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	// Comparing with ip_output turns the usual case into a direct call, which is cheaper than one
	// through the pointer.
	auto output = skb_dst(skb)->output;

	if (output == ip_output)
		return ip_output(net, sk, skb);
	return output(net, sk, skb);
}

int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev, *indev = skb->dev;
	int ret;

	// Covers the device read from the route until the packet has been passed on.
	rcu_read_lock();
	dev = skb_dst(skb)->dev;
	// indev was saved above because this overwrites the device the packet came from, which the
	// hook still needs.
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	// A packet marked IPSKB_REROUTED by __ip_finish_output has been through this hook already and
	// skips it.
	ret = NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip_finish_output,
			   !(IPCB(skb)->flags & IPSKB_REROUTED));
	rcu_read_unlock();
	return ret;
}

int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;

	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);

	if (rt->rt_flags & RTCF_MULTICAST) {
		// A forwarded packet is looped back only if its route is also local. A failed clone costs
		// just the local copy; the original still goes out.
		if (sk_mc_loop(sk) &&
		    ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED))) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

			if (newskb)
				NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
					ip_mc_finish_output);
		}
		/* TTL 0 stays on this host. */
		if (ip_hdr(skb)->ttl == 0) {
			// The local copy was made above, so only the packet meant for the wire is freed.
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RTCF_BROADCAST) {
		struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

		if (newskb)
			NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
				ip_mc_finish_output);
	}
	return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb->dev, ip_finish_output,
			    !(IPCB(skb)->flags & IPSKB_REROUTED));
}

// Builds the header for a transport's packet and sends it. If the packet or the socket already has
// a route, fl is not refilled, yet its addresses go into the header; the caller must then pass a
// flow that still holds them. The packet is used up whatever the result.
int __ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl, __u8 tos)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ip_options_rcu *inet_opt;
	struct flowi4 *fl4;
	struct rtable *rt;
	struct iphdr *iph;
	int res;

	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	fl4 = &fl->u.ip4;
	rt = skb_rtable(skb);
	if (rt)
		goto packet_routed;

	rt = dst_rtable(__sk_dst_check(sk, 0));
	if (!rt) {
		__be32 daddr = inet->inet_daddr;

		// With a source route the lookup and the header aim at the first hop, while
		// ip_options_build puts inet_daddr in the last slot.
		if (inet_opt && inet_opt->opt.srr)
			daddr = inet_opt->opt.faddr;

		memset(fl4, 0, sizeof(*fl4));
		fl4->flowi4_oif = sk->sk_bound_dev_if;
		fl4->flowi4_iif = 1; /* LOOPBACK_IFINDEX */
		fl4->flowi4_mark = READ_ONCE(sk->sk_mark);
		fl4->flowi4_tos = tos & IPTOS_RT_MASK;
		fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
		fl4->flowi4_proto = sk->sk_protocol;
		fl4->flowi4_flags = (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
					    ? FLOWI_FLAG_ANYSRC
					    : 0;
		fl4->daddr = daddr;
		fl4->saddr = inet->inet_saddr;
		fl4->fl4_dport = inet->inet_dport;
		fl4->fl4_sport = inet->inet_sport;
		security_sk_classify_flow(sk, &fl4->__fl_common);

		// The header below takes its addresses from fl4, so what the lookup leaves there is what
		// gets sent.
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt))
			goto no_route;
		sk_setup_caps(sk, &rt->dst);
	}
	skb_dst_set_noref(skb, &rt->dst);

packet_routed:
	// A strict route allows no router in between, so its first hop must be reachable without a
	// gateway.
	if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
		goto no_route;

	iph = (struct iphdr *)skb_push(skb, sizeof(struct iphdr) + (inet_opt ? inet_opt->opt.optlen : 0));
	skb_reset_network_header(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->frag_off = (ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df) ? htons(IP_DF) : 0;
	iph->ttl = ip_select_ttl(sk, &rt->dst);
	iph->protocol = sk->sk_protocol;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;

	if (inet_opt && inet_opt->opt.optlen) {
		// Counted in 4-byte words: 8 bytes of options raise the length from 5 to 7.
		iph->ihl += inet_opt->opt.optlen >> 2;
		ip_options_build(skb, &inet_opt->opt, inet->inet_daddr, rt);
	}

	// Must follow the setting of frag_off, whose DF bit it reads, and precede the checksum in
	// ip_local_out.
	ip_select_ident_segs(net, skb, sk, skb_shinfo(skb)->gso_segs);

	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = READ_ONCE(sk->sk_mark);

	res = ip_local_out(net, sk, skb);
	rcu_read_unlock();
	return res;

no_route:
	rcu_read_unlock();
	IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	kfree_skb_reason(skb, SKB_DROP_REASON_IP_OUTNOROUTES);
	return -EHOSTUNREACH;
}

int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	return __ip_queue_xmit(sk, skb, fl, READ_ONCE(inet_sk(sk)->tos));
}

// Sends a packet that already has a route, with addresses given by the caller instead of a flow.
// sk supplies the protocol, TTL, priority and default mark.
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt, u8 tos)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = sock_net(sk);
	struct iphdr *iph;

	iph = (struct iphdr *)skb_push(skb, sizeof(struct iphdr) + (opt ? opt->opt.optlen : 0));
	skb_reset_network_header(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->ttl = ip_select_ttl(sk, &rt->dst);
	iph->daddr = (opt && opt->opt.srr ? opt->opt.faddr : daddr);
	iph->saddr = saddr;
	iph->protocol = sk->sk_protocol;
	/* A packet this small never needs fragmenting. */
	if (skb->len <= IPV4_MIN_MTU || ip_dont_fragment(sk, &rt->dst)) {
		iph->frag_off = htons(IP_DF);
		iph->id = 0;
	} else {
		iph->frag_off = 0;
		// The socket is const here, so its identification counter cannot be advanced; TCP draws a
		// random value instead.
		if (sk->sk_protocol == IPPROTO_TCP)
			iph->id = (__be16)get_random_u16();
		else
			__ip_select_ident(net, iph, 1);
	}

	if (opt && opt->opt.optlen) {
		iph->ihl += opt->opt.optlen >> 2;
		ip_options_build(skb, &opt->opt, daddr, rt);
	}

	skb->priority = READ_ONCE(sk->sk_priority);
	// A mark already on the packet takes precedence over the socket's.
	if (!skb->mark)
		skb->mark = READ_ONCE(sk->sk_mark);

	// The packet's own socket is passed on, which need not be the sk whose settings were used
	// above.
	return ip_local_out(net, skb->sk, skb);
}

} // extern "C"
