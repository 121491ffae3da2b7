/* Finding the UDP socket of a datagram that arrived over IPv6: the exact
 * address slot, then the wildcard slot, then the port's primary slot,
 * each scored so the most specific socket wins. IPv6 sockets share the
 * namespace's UDP table with IPv4 ones; a dual-stack socket's address
 * key equals the IPv4 key of the same address, so both families find it.
 * Runs under RCU without locks. */
#include <korvu/addrconf.h>
#include <korvu/err.h>
#include <korvu/gro.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/netdevice.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/rculist.h>
#include <korvu/smp.h>
#include <korvu/sock_reuseport.h>
#include <korvu/udp.h>
#include <uapi/korvu/udp.h>

namespace {

u32 udp6_ehash_secret;
u32 udp_ipv6_hash_secret;

void udp6_ehash_secrets_init(void)
{
	udp6_ehash_secret = get_random_u32();
	udp_ipv6_hash_secret = get_random_u32();
}

const struct in6_addr *sk_rcv6(const struct sock *sk) { return (const struct in6_addr *)sk->sk_v6_rcv_saddr; }
const struct in6_addr *sk_peer6(const struct sock *sk) { return (const struct in6_addr *)sk->sk_v6_daddr; }

u32 udp6_portaddr_hash(const struct net *net, const struct in6_addr *addr, unsigned int port)
{
	return ipv6_portaddr_hash(net, addr->s6_addr, port);
}

int compute_score(struct sock *sk, const struct net *net, const struct in6_addr *saddr, __be16 sport,
		  const struct in6_addr *daddr, unsigned short hnum, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->udp_port_hash != hnum || sk->sk_family != AF_INET6)
		return -1;
	if (!ipv6_addr_equal(sk_rcv6(sk), daddr))
		return -1;

	int score = 0;
	const struct inet_sock *inet = inet_sk(sk);
	if (inet->inet_dport) {
		if (inet->inet_dport != sport)
			return -1;
		score++;
	}
	if (!ipv6_addr_any(sk_peer6(sk))) {
		if (!ipv6_addr_equal(sk_peer6(sk), saddr))
			return -1;
		score++;
	}
	const int bound = READ_ONCE(sk->sk_bound_dev_if);
	if (!inet_sk_bound_dev_eq(bound, dif, sdif, READ_ONCE(net->ipv4.sysctl_udp_l3mdev_accept)))
		return -1;
	if (bound)
		score++;
	if (READ_ONCE(sk->sk_incoming_cpu) == raw_smp_processor_id())
		score++;
	return score;
}

bool reuseport_has_connected(const struct sock *sk)
{
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	return reuse && reuse->has_conns;
}

/* A socket whose address a connect just changed may not have reached its
 * new address slot yet: the port's primary slot still has it. */
struct sock *udp6_lib_lookup1(struct net *net, const struct in6_addr *saddr, __be16 sport,
			      const struct in6_addr *daddr, unsigned int hnum, int dif, int sdif,
			      struct udp_table *udptable)
{
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	struct sock *sk, *result = nullptr;
	int badness = -1;

	hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
		int score = compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
		if (score > badness) {
			badness = score;
			result = sk;
		}
	}
	return result;
}

} // namespace

extern "C" {

DEFINE_STATIC_KEY_FALSE(udpv6_encap_needed_key);

u32 udp6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		 const struct in6_addr *faddr, const __be16 fport)
{
	DO_ONCE(udp6_ehash_secrets_init);
	u32 fw[4], lhash, fhash;
	memcpy(fw, faddr, 16);
	fhash = jhash2(fw, 4, udp_ipv6_hash_secret);
	memcpy(&lhash, &laddr->s6_addr[12], 4);
	return jhash_3words(lhash, ((u32)lport << 16) | (__force u32)fport, fhash,
			    udp6_ehash_secret + net_hash_mix(net));
}

struct sock *udp6_lib_lookup2(struct net *net, const struct in6_addr *saddr, __be16 sport,
			      const struct in6_addr *daddr, unsigned int hnum, int dif, int sdif,
			      struct udp_hslot *hslot2, struct sk_buff *skb)
{
	struct sock *sk, *result = nullptr;
	int badness = -1;

	hlist_for_each_entry_rcu(sk, &hslot2->head, __sk_common.skc_portaddr_node) {
		int score = compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
		if (score <= badness)
			continue;
		badness = score;
		if (sk->sk_state == TCP_ESTABLISHED) {
			result = sk;
			continue;
		}
		struct sock *choice = inet6_lookup_reuseport(net, sk, skb, sizeof(struct udphdr), saddr, sport, daddr,
						      hnum, udp6_ehashfn);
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

struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif, int sdif,
			       struct udp_table *udptable, struct sk_buff *skb)
{
	const unsigned short hnum = ntohs(dport);

	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp6_portaddr_hash(net, daddr, hnum));
	struct sock *result = udp6_lib_lookup2(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
	if (!IS_ERR_OR_NULL(result) && result->sk_state == TCP_ESTABLISHED)
		return result;
	/* Until BPF socket lookup: no program can steer the datagram. */
	if (result)
		return IS_ERR(result) ? nullptr : result;

	hslot2 = udp_hashslot2(udptable, udp6_portaddr_hash(net, &in6addr_any, hnum));
	result = udp6_lib_lookup2(net, saddr, sport, &in6addr_any, hnum, dif, sdif, hslot2, skb);
	if (!IS_ERR_OR_NULL(result))
		return result;
	return udp6_lib_lookup1(net, saddr, sport, daddr, hnum, dif, sdif, udptable);
}

struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif)
{
	rcu_read_lock();
	struct sock *sk = __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.udp_table, nullptr);
	if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

struct sock *udp6_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const auto *iph =
		(const struct ipv6hdr *)(skb->data + NAPI_GRO_CB(skb)->network_offsets[skb->encapsulation]);
	struct net *net = dev_net(skb->dev);
	int iif = skb->dev->ifindex, sdif = 0;

	if (netif_is_l3_slave(skb->dev)) {
		sdif = iif;
		iif = l3mdev_master_ifindex_rcu(skb->dev);
	}
	return __udp6_lib_lookup(net, &iph->saddr, sport, &iph->daddr, dport, iif, sdif, net->ipv4.udp_table,
				 nullptr);
}

void udp_v6_early_demux(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	int dif = skb->dev->ifindex;
	int sdif = (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
		return;
	if (skb->pkt_type != PACKET_HOST)
		return;
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	const struct udphdr *uh = udp_hdr(skb);
	const unsigned short hnum = ntohs(uh->dest);

	/* Only the first socket of the exact slot, and only when it is
	 * connected to this very flow. */
	struct udp_hslot *hslot2 = udp_hashslot2(net->ipv4.udp_table, udp6_portaddr_hash(net, &ip6h->daddr, hnum));
	struct hlist_node *first = READ_ONCE(hslot2->head.first);
	if (!first)
		return;
	struct sock *sk = hlist_entry(first, struct sock, __sk_common.skc_portaddr_node);
	if (sk->sk_state != TCP_ESTABLISHED || !net_eq(sock_net(sk), net) || sk->sk_family != AF_INET6 ||
	    sk->udp_port_hash != hnum || inet_sk(sk)->inet_dport != uh->source ||
	    !ipv6_addr_equal(sk_peer6(sk), &ip6h->saddr) || !ipv6_addr_equal(sk_rcv6(sk), &ip6h->daddr))
		return;
	if (!inet_sk_bound_dev_eq(READ_ONCE(sk->sk_bound_dev_if), dif, sdif,
				  READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)))
		return;

	/* UDP sockets are freed after a grace period: the packet borrows the
	 * socket without a reference. */
	skb->sk = sk;
	skb->destructor = sock_pfree;
	struct dst_entry *dst = rcu_dereference(sk->sk_rx_dst);
	if (dst && dst->obsolete)
		dst = dst->ops->check(dst, READ_ONCE(sk->sk_rx_dst_cookie));
	if (dst)
		skb_dst_set_noref(skb, dst);
}

int udp_v6_get_port(struct sock *sk, unsigned short snum)
{
	const unsigned int hash2_nulladdr = udp6_portaddr_hash(sock_net(sk), &in6addr_any, snum);
	const unsigned int hash2_partial = udp6_portaddr_hash(sock_net(sk), sk_rcv6(sk), 0);

	/* The port is mixed into the address key when the socket is hashed. */
	sk->udp_portaddr_hash = (u16)hash2_partial;
	return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

void udp_v6_rehash(struct sock *sk)
{
	udp_lib_rehash(sk, (u16)udp6_portaddr_hash(sock_net(sk), sk_rcv6(sk), inet_sk(sk)->inet_num));
}

void udpv6_encap_enable(void) { static_branch_inc(&udpv6_encap_needed_key); }

} // extern "C"
