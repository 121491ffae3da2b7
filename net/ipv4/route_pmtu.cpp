/* What ICMP teaches routing, and what routing tells senders: received
 * redirects and fragmentation-needed reports become next-hop exceptions,
 * so that every later route to the destination through that next hop
 * carries the better gateway or the smaller MTU until they expire; and a
 * forwarding host tells a sender of a better first hop, at a pace that
 * backs off per sender.
 *
 * Everything here runs under RCU. Exceptions are written under the
 * exception lock of the route cache; a sender's redirect state lives in
 * its inet peer record and is updated without a lock (a lost update only
 * sends one redirect more or less). */
#include <korvu/arp.h>
#include <korvu/icmp.h>
#include <korvu/inet_sock.h>
#include <korvu/inetdevice.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/sock.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/in.h>

extern "C" {
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
}

namespace {

constexpr int kLoopbackIfindex = 1;

bool in_dev_forward(const struct in_device *in_dev) { return IN_DEV_CONF_GET(in_dev, FORWARDING); }

/* A forwarding device must accept redirects itself and through "all";
 * a host needs either. */
bool in_dev_rx_redirects(struct in_device *in_dev)
{
	if (in_dev_forward(in_dev))
		return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), ACCEPT_REDIRECTS) &&
		       IN_DEV_CONF_GET(in_dev, ACCEPT_REDIRECTS);
	return IN_DEV_ORCONF(in_dev, ACCEPT_REDIRECTS);
}

u8 sock_flowi_flags(const struct sock *sk)
{
	return (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk)) ? FLOWI_FLAG_ANYSRC
												       : 0;
}

/* The flow of the header iph (usually the one an ICMP error quotes),
 * with the socket's own values in place of the caller's when there is
 * one. */
void build_flow_key(const struct net *net, struct flowi4 *fl4, const struct sock *sk, const struct iphdr *iph, int oif,
		    u8 tos, u8 prot, u32 mark, int flow_flags)
{
	u8 scope = RT_SCOPE_UNIVERSE;

	if (sk) {
		oif = sk->sk_bound_dev_if;
		mark = READ_ONCE(sk->sk_mark);
		tos = READ_ONCE(inet_sk(sk)->tos);
		scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
		prot = inet_test_bit(INET_FLAGS_HDRINCL, sk) ? IPPROTO_RAW : sk->sk_protocol;
	}
	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = oif;
	fl4->flowi4_iif = kLoopbackIfindex;
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos & IPTOS_RT_MASK;
	fl4->flowi4_scope = scope;
	fl4->flowi4_proto = prot;
	fl4->flowi4_flags = (u8)flow_flags;
	fl4->flowi4_uid = sock_net_uid(net, sk);
	fl4->daddr = iph->daddr;
	fl4->saddr = iph->saddr;
}

/* The flow of a connected socket alone. */
void build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = inet->inet_daddr;

	rcu_read_lock();
	const struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	rcu_read_unlock();

	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = sk->sk_bound_dev_if;
	fl4->flowi4_iif = kLoopbackIfindex;
	fl4->flowi4_mark = READ_ONCE(sk->sk_mark);
	fl4->flowi4_tos = READ_ONCE(inet->tos) & IPTOS_RT_MASK;
	fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = inet_test_bit(INET_FLAGS_HDRINCL, sk) ? IPPROTO_RAW : sk->sk_protocol;
	fl4->flowi4_flags = sock_flowi_flags(sk);
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = daddr;
	fl4->saddr = inet->inet_saddr;
}

void ip_rt_build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct sk_buff *skb)
{
	if (skb) {
		const struct iphdr *iph = ip_hdr(skb);
		build_flow_key(dev_net(skb->dev), fl4, sk, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark,
			       0);
	} else {
		build_sk_flow_key(fl4, sk);
	}
}

bool ip_mtu_locked(const struct dst_entry *dst)
{
	const struct rtable *rt = (const struct rtable *)dst;

	return rt->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1U << RTAX_MTU));
}

/* Applies the redirect in the ICMP packet skb (data at the quoted
 * header) to rt, the route the redirected packet took. */
void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
	const struct icmphdr *icmph = (const struct icmphdr *)skb_transport_header(skb);
	__be32 new_gw = icmph->un.gateway;
	__be32 old_gw = ip_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct in_device *in_dev;
	struct fib_result res;
	struct neighbour *n;
	struct net *net;

	switch (icmph->code & 7) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		break;
	default:
		return;
	}
	/* Only the router in use may redirect this host. */
	if (rt->rt_gw_family != AF_INET || rt->rt_gw4 != old_gw)
		return;
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return;
	net = dev_net(dev);

	if (new_gw == old_gw || !in_dev_rx_redirects(in_dev) || ipv4_is_multicast(new_gw) ||
	    ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw))
		goto reject_redirect;
	if (!IN_DEV_ORCONF(in_dev, SHARED_MEDIA)) {
		if (!inet_addr_onlink(in_dev, new_gw, old_gw))
			goto reject_redirect;
		if (IN_DEV_ORCONF(in_dev, SECURE_REDIRECTS) && ip_fib_check_default(new_gw, dev))
			goto reject_redirect;
	} else {
		if (inet_addr_type(net, new_gw) != RTN_UNICAST)
			goto reject_redirect;
	}

	n = __ipv4_neigh_lookup_noref(rt->dst.dev, (u32)new_gw);
	if (n && !refcount_inc_not_zero(&n->refcnt))
		n = nullptr;
	if (!n)
		n = neigh_create(&arp_tbl, &new_gw, rt->dst.dev);
	if (!IS_ERR_OR_NULL(n)) {
		/* A gateway that has not answered yet is asked first; a
		 * later redirect takes effect once it has. */
		if (!(READ_ONCE(n->nud_state) & NUD_VALID)) {
			neigh_event_send(n, nullptr);
		} else {
			if (fib_lookup(net, fl4, &res, 0) == 0) {
				fib_select_path(net, &res, fl4, skb);
				update_or_create_fnhe(fib_res_nhc(&res), fl4->daddr, new_gw, 0, false,
						      jiffies + READ_ONCE(ip_rt_gc_timeout));
			}
			if (kill_route)
				rt->dst.obsolete = DST_OBSOLETE_KILL;
			call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
		}
		neigh_release(n);
	}
	return;

reject_redirect:
	if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS)) {
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		__be32 daddr = iph->daddr;
		__be32 saddr = iph->saddr;

		if (net_ratelimit())
			pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n",
				&old_gw, dev->name, &new_gw, &saddr, &daddr);
	}
}

/* Records mtu for the flow on every path the FIB gives it. */
void __ip_rt_update_pmtu_impl(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
	struct dst_entry *dst = &rt->dst;
	struct fib_result res;
	bool lock = false;
	struct net *net;
	u32 old_mtu;

	if (ip_mtu_locked(dst))
		return;
	/* A path MTU only ever comes down. */
	old_mtu = ipv4_mtu(dst);
	if (old_mtu < mtu)
		return;

	rcu_read_lock();
	net = dev_net(dst->dev);
	u32 min_pmtu = READ_ONCE(net->ipv4.ip_rt_min_pmtu);
	int expires = READ_ONCE(net->ipv4.ip_rt_mtu_expires);
	if (mtu < min_pmtu) {
		lock = true;
		mtu = old_mtu < min_pmtu ? old_mtu : min_pmtu;
	}
	/* The same news within the first half of its life changes
	 * nothing. */
	if (rt->rt_pmtu == mtu && !lock && time_before(jiffies, dst->expires - expires / 2))
		goto out;

	if (fib_lookup(net, fl4, &res, 0) == 0) {
		fib_select_path(net, &res, fl4, nullptr);
		if (res.fi && fib_info_nhc_count(res.fi) > 1) {
			for (int nhsel = 0; nhsel < fib_info_nhc_count(res.fi); nhsel++)
				update_or_create_fnhe(fib_info_nhc(res.fi, nhsel), fl4->daddr, 0, mtu, lock,
						      jiffies + expires);
			goto out;
		}
		update_or_create_fnhe(fib_res_nhc(&res), fl4->daddr, 0, mtu, lock, jiffies + expires);
	}
out:
	rcu_read_unlock();
}

bool dst_still_valid(struct dst_entry *dst)
{
	return !dst->obsolete || dst->ops->check(dst, 0) != nullptr;
}

void __ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	build_flow_key(sock_net(sk), &fl4, sk, iph, 0, 0, 0, 0, 0);
	if (!fl4.flowi4_mark)
		fl4.flowi4_mark = IP4_REPLY_MARK(sock_net(sk), skb->mark);
	rt = ip_route_output_key_hash(sock_net(sk), &fl4, nullptr);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu_impl(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}

} // namespace

extern "C" {

void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu) { __ip_rt_update_pmtu_impl(rt, fl4, mtu); }

void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh)
{
	struct rtable *rt = (struct rtable *)dst;
	struct flowi4 fl4;

	(void)confirm_neigh;
	ip_rt_build_flow_key(&fl4, sk, skb);
	/* A bridged encapsulation has no route through its port. */
	if (skb && skb->dev && (skb->dev->priv_flags & (IFF_BRIDGE_PORT | IFF_OVS_DATAPATH)))
		fl4.flowi4_oif = 0;
	__ip_rt_update_pmtu_impl(rt, &fl4, mtu);
}

void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u8 protocol)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	build_flow_key(net, &fl4, nullptr, iph, oif, iph->tos, protocol, IP4_REPLY_MARK(net, skb->mark), 0);
	rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu_impl(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct dst_entry *odst = nullptr;
	bool fresh = false;
	struct flowi4 fl4;
	struct rtable *rt;
	u8 pmtudisc;

	bh_lock_sock(sk);
	pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
	if (pmtudisc == IP_PMTUDISC_INTERFACE || pmtudisc == IP_PMTUDISC_OMIT)
		goto out;

	odst = sk_dst_get(sk);
	/* A socket its owner holds keeps its route: record only. */
	if (sock_owned_by_user(sk) || !odst) {
		__ipv4_sk_update_pmtu(skb, sk, mtu);
		goto out;
	}

	build_flow_key(sock_net(sk), &fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = (struct rtable *)odst;
	if (!dst_still_valid(odst)) {
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt))
			goto out;
		fresh = true;
	}
	/* Until IPsec: no route is a bundle, so the innermost path is the
	 * route itself. */
	__ip_rt_update_pmtu_impl(rt, &fl4, mtu);

	if (!dst_still_valid(&rt->dst)) {
		if (fresh)
			dst_release(&rt->dst);
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt))
			goto out;
		fresh = true;
	}
	if (fresh)
		sk_dst_set(sk, &rt->dst);
out:
	bh_unlock_sock(sk);
	if (odst)
		dst_release(odst);
}

void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct net *net = dev_net(skb->dev);
	struct flowi4 fl4;

	build_flow_key(net, &fl4, sk, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark, 0);
	__ip_do_redirect((struct rtable *)dst, skb, &fl4, true);
}

void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u8 protocol)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	struct rtable *rt;

	build_flow_key(net, &fl4, nullptr, iph, oif, iph->tos, protocol, 0, 0);
	rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		__ip_do_redirect(rt, skb, &fl4, false);
		ip_rt_put(rt);
	}
}

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct net *net = sock_net(sk);
	struct flowi4 fl4;
	struct rtable *rt;

	build_flow_key(net, &fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		__ip_do_redirect(rt, skb, &fl4, false);
		ip_rt_put(rt);
	}
}

void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *in_dev;
	struct inet_peer *peer;
	struct net *net;
	bool log_martians;
	int vif;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!in_dev || !IN_DEV_ORCONF(in_dev, SEND_REDIRECTS)) {
		rcu_read_unlock();
		return;
	}
	log_martians = IN_DEV_ORCONF(in_dev, LOG_MARTIANS);
	vif = l3mdev_master_ifindex_rcu(rt->dst.dev);
	net = dev_net(rt->dst.dev);
	/* The record is used without a reference, inside this read
	 * section. */
	peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, vif);
	if (!peer) {
		rcu_read_unlock();
		return;
	}

	unsigned long now = jiffies;
	/* A sender quiet for long enough starts afresh. */
	if (time_after(now, peer->rate_last + READ_ONCE(ip_rt_redirect_silence))) {
		peer->rate_tokens = 0;
		peer->n_redirects = 0;
	}
	/* One that ignored every redirect is left alone while it keeps
	 * sending. */
	if (peer->n_redirects >= (u32)READ_ONCE(ip_rt_redirect_number)) {
		peer->rate_last = now;
		goto out_put_peer;
	}
	if (peer->n_redirects == 0 ||
	    time_after(now, peer->rate_last + ((unsigned long)READ_ONCE(ip_rt_redirect_load) << peer->n_redirects))) {
		__be32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);

		__icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw, &IPCB(skb)->opt);
		peer->rate_last = now;
		++peer->n_redirects;
		if (log_martians && peer->n_redirects == (u32)READ_ONCE(ip_rt_redirect_number) && net_ratelimit())
			pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &ip_hdr(skb)->saddr,
				rt->rt_iif ? rt->rt_iif : skb->skb_iif, &ip_hdr(skb)->daddr, &gw);
	}
out_put_peer:
	rcu_read_unlock();
}

} // extern "C"
