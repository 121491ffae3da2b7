/* Finding the UDP socket of an arriving datagram: the exact address slot,
 * then the wildcard slot, then the port's primary slot, each scored so the
 * most specific socket wins (connected to this peer, bound to this
 * device). Runs under RCU without locks. */
#include <korvu/err.h>
#include <korvu/gro.h>
#include <korvu/igmp.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/l3mdev.h>
#include <korvu/netdevice.h>
#include <korvu/route.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/rculist.h>
#include <korvu/smp.h>
#include <korvu/sock_reuseport.h>
#include <korvu/udp.h>
#include <uapi/korvu/udp.h>

namespace {

u32 udp_ehash_secret;

void udp_ehash_secret_init(void) { udp_ehash_secret = get_random_u32(); }

bool udp_sk_bound_dev_eq(const struct net *net, int bound_dev_if, int dif, int sdif)
{
	if (!bound_dev_if)
		return !sdif || READ_ONCE(net->ipv4.sysctl_udp_l3mdev_accept);
	return bound_dev_if == dif || bound_dev_if == sdif;
}

int compute_score(struct sock *sk, const struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
		  unsigned short hnum, int dif, int sdif)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (!net_eq(sock_net(sk), net) || sk->udp_port_hash != hnum || sk->sk_ipv6only)
		return -1;
	if (sk->sk_rcv_saddr != daddr)
		return -1;

	int score = sk->sk_family == AF_INET ? 2 : 1;
	if (inet->inet_daddr) {
		if (inet->inet_daddr != saddr)
			return -1;
		score += 4;
	}
	if (inet->inet_dport) {
		if (inet->inet_dport != sport)
			return -1;
		score += 4;
	}
	int dev_match = udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif);
	if (!dev_match)
		return -1;
	if (sk->sk_bound_dev_if)
		score += 4;
	if (READ_ONCE(sk->sk_incoming_cpu) == raw_smp_processor_id())
		score++;
	return score;
}

/* The reuse group's choice for this flow, or NULL for a socket in no
 * group. */
struct sock *udp_reuseport_choice(struct net *net, struct sock *sk, struct sk_buff *skb, __be32 saddr,
				  __be16 sport, __be32 daddr, unsigned short hnum)
{
	if (!sk->sk_reuseport)
		return nullptr;
	u32 hash = udp_ehashfn(net, daddr, hnum, saddr, sport);
	return reuseport_select_sock(sk, hash, skb, sizeof(struct udphdr));
}

bool reuseport_has_connected(const struct sock *sk)
{
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	return reuse && reuse->has_conns;
}

/* The multicast socket of an early lookup: the only match in a short
 * primary slot, else none. */
struct sock *udp_v4_mcast_demux(struct net *net, struct udp_table *table, __be16 loc_port, __be32 loc_addr,
				__be16 rmt_port, __be32 rmt_addr, int dif, int sdif)
{
	unsigned short hnum = ntohs(loc_port);
	struct udp_hslot *hslot = udp_hashslot(table, net, hnum);
	struct sock *sk, *result = nullptr;

	if (hslot->count > 10)
		return nullptr;
	hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
		const struct inet_sock *inet = inet_sk(sk);

		if (!net_eq(sock_net(sk), net) || sk->udp_port_hash != hnum ||
		    (inet->inet_daddr && inet->inet_daddr != rmt_addr) || (inet->inet_dport && inet->inet_dport != rmt_port) ||
		    (inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) || sk->sk_ipv6only ||
		    !udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
			continue;
		if (!ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, sdif))
			continue;
		if (result)
			return nullptr;
		result = sk;
	}
	return result;
}

/* The one socket an early lookup trusts for unicast: the first of the
 * exact address slot, and only when it is connected to this very flow. */
struct sock *udp_v4_unicast_demux(struct net *net, struct udp_table *table, __be16 loc_port, __be32 loc_addr,
				  __be16 rmt_port, __be32 rmt_addr, int dif, int sdif)
{
	unsigned short hnum = ntohs(loc_port);
	struct udp_hslot *hslot2 = udp_hashslot2(table, ipv4_portaddr_hash(net, loc_addr, hnum));
	struct hlist_node *first = READ_ONCE(hslot2->head.first);

	if (!first)
		return nullptr;
	struct sock *sk = hlist_entry(first, struct sock, __sk_common.skc_portaddr_node);
	const struct inet_sock *inet = inet_sk(sk);
	if (!net_eq(sock_net(sk), net) || inet->inet_daddr != rmt_addr || inet->inet_rcv_saddr != loc_addr ||
	    inet->inet_dport != rmt_port || sk->udp_port_hash != hnum)
		return nullptr;
	/* The device rule of established TCP sockets, under its setting. */
	if (!inet_sk_bound_dev_eq(sk->sk_bound_dev_if, dif, sdif, READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)))
		return nullptr;
	return sk;
}

} // namespace

extern "C" {

u32 udp_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
		const __be16 fport)
{
	DO_ONCE(udp_ehash_secret_init);
	return jhash_3words((__force u32)laddr, (__force u32)faddr, ((u32)lport << 16) | (__force u32)fport,
			    udp_ehash_secret + net->hash_mix);
}

struct sock *udp4_lib_lookup2(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned int hnum,
			      int dif, int sdif, struct udp_hslot *hslot2, struct sk_buff *skb)
{
	struct sock *sk, *result = nullptr;
	int badness = 0;

	hlist_for_each_entry_rcu(sk, &hslot2->head, __sk_common.skc_portaddr_node) {
		int score = compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
		if (score <= badness)
			continue;
		badness = score;
		if (sk->sk_state == TCP_ESTABLISHED) {
			result = sk;
			continue;
		}
		struct sock *choice = udp_reuseport_choice(net, sk, skb, saddr, sport, daddr, hnum);
		if (!choice) {
			result = sk;
			continue;
		}
		/* Without connected members the group's choice is final. */
		if (!reuseport_has_connected(sk))
			return choice;
		result = choice;
		if (!IS_ERR(choice)) {
			int own = compute_score(choice, net, saddr, sport, daddr, hnum, dif, sdif);
			if (own > badness)
				badness = own;
		}
	}
	return result;
}

struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       int sdif, struct udp_table *udptable, struct sk_buff *skb)
{
	unsigned short hnum = ntohs(dport);

	struct udp_hslot *hslot2 = udp_hashslot2(udptable, ipv4_portaddr_hash(net, daddr, hnum));
	struct sock *result = udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
	if (!IS_ERR_OR_NULL(result) && result->sk_state == TCP_ESTABLISHED)
		return result;
	/* Until BPF socket lookup: no program can steer the datagram. */
	if (result)
		goto done;

	hslot2 = udp_hashslot2(udptable, ipv4_portaddr_hash(net, 0, hnum));
	result = udp4_lib_lookup2(net, saddr, sport, 0, hnum, dif, sdif, hslot2, skb);
	if (result)
		goto done;

	{
		/* A socket whose address a connect just changed may not have
		 * reached its new address slot yet. */
		struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
		struct sock *sk;
		int badness = 0;
		hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
			int score = compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
			if (score > badness) {
				badness = score;
				result = sk;
			}
		}
	}
done:
	return IS_ERR(result) ? nullptr : result;
}

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
	rcu_read_lock();
	struct sock *sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.udp_table, nullptr);
	if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

struct sock *udp4_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct iphdr *iph = (const struct iphdr *)(skb->data + NAPI_GRO_CB(skb)->network_offsets[skb->encapsulation]);
	struct net *net = dev_net(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	int iif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	int sdif = 0;

	struct net_device *dev = dev_get_by_index_rcu(net, iif);
	if (dev && netif_is_l3_slave(dev)) {
		sdif = iif;
		iif = l3mdev_master_ifindex_rcu(dev);
	}
	return __udp4_lib_lookup(net, iph->saddr, sport, iph->daddr, dport, iif, sdif, net->ipv4.udp_table, nullptr);
}

int udp_v4_early_demux(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct in_device *in_dev = nullptr;
	int dif = skb->dev->ifindex;
	int sdif = inet_sdif(skb);
	struct sock *sk = nullptr;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
		return 0;
	const struct iphdr *iph = ip_hdr(skb);
	const struct udphdr *uh = (const struct udphdr *)skb_transport_header(skb);

	if (skb->pkt_type == PACKET_MULTICAST) {
		in_dev = __in_dev_get_rcu(skb->dev);
		if (!in_dev)
			return 0;
		if (!ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol))
			return 0;
		sk = udp_v4_mcast_demux(net, net->ipv4.udp_table, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
	} else if (skb->pkt_type == PACKET_HOST) {
		sk = udp_v4_unicast_demux(net, net->ipv4.udp_table, uh->dest, iph->daddr, uh->source, iph->saddr, dif,
					  sdif);
	}
	if (!sk)
		return 0;

	/* UDP sockets are freed after a grace period: the packet borrows the
	 * socket without a reference. */
	skb->sk = sk;
	skb->destructor = sock_pfree;

	struct dst_entry *dst = rcu_dereference(sk->sk_rx_dst);
	if (dst && dst->obsolete)
		dst = dst->ops->check(dst, 0);
	if (dst) {
		skb_dst_set_noref(skb, dst);
		/* A multicast socket still has the source checked; the
		 * check writes a class tag, which only routing keeps. */
		if (!inet_sk(sk)->inet_daddr && in_dev) {
			u32 itag = 0;

			return ip_mc_validate_source(skb, iph->daddr, iph->saddr, iph->tos & IPTOS_RT_MASK, skb->dev,
						     in_dev, &itag);
		}
	}
	return 0;
}

} // extern "C"
