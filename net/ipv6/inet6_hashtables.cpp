/* IPv6 lookups in the connection tables the IPv4 code keeps.
 *
 * The established hash of an IPv6 flow mixes the whole peer address
 * under a secret of its own; listeners share the address-and-port
 * buckets with IPv4, where a wildcard or IPv4-mapped address hashes as
 * its IPv4 form, so a dual-stack listener is found from both families.
 * Only IPv6 sockets answer these lookups; an IPv4 peer of a dual-stack
 * socket comes in through the IPv4 lookups.
 *
 * Everything runs under RCU: references are taken only when the count
 * is not zero, and the match is tested again once one is held.
 */
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ipv6.h>
#include <korvu/jhash.h>
#include <korvu/net_namespace.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/secure_seq.h>
#include <korvu/smp.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

namespace {

/* One keys the peer address, the other the whole tuple; drawn once. */
u32 inet6_ehash_secret;
u32 ipv6_hash_secret;

void inet6_ehash_secrets_init(void)
{
	inet6_ehash_secret = get_random_u32();
	ipv6_hash_secret = get_random_u32();
}

inline bool addr6_eq(const u8 *a, const struct in6_addr *b) { return !memcmp(a, b, 16); }

/* Whether an established entry is the IPv6 flow in net. */
bool inet6_match(const struct net *net, const struct sock *sk, const struct in6_addr *saddr,
		 const struct in6_addr *daddr, const __portpair ports, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->sk_family != AF_INET6 || sk->sk_portpair != ports ||
	    !addr6_eq(sk->sk_v6_daddr, saddr) || !addr6_eq(sk->sk_v6_rcv_saddr, daddr))
		return false;
	return inet_sk_bound_dev_eq(READ_ONCE(sk->sk_bound_dev_if), dif, sdif,
				    READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept));
}

/* A listener's score for a packet to daddr: -1 when it does not fit. */
int compute_score6(struct sock *sk, const struct net *net, const unsigned short hnum, const struct in6_addr *daddr,
		   const int dif, const int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || sk->sk_family != AF_INET6)
		return -1;
	if (!addr6_eq(sk->sk_v6_rcv_saddr, daddr))
		return -1;
	int bound = READ_ONCE(sk->sk_bound_dev_if);
	if (!inet_sk_bound_dev_eq(bound, dif, sdif, READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)))
		return -1;
	int score = bound ? 2 : 1;
	if (READ_ONCE(sk->sk_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, const u16 lport,
			      struct inet_timewait_sock **twp)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	const auto *daddr = (const struct in6_addr *)sk->sk_v6_rcv_saddr;
	const auto *saddr = (const struct in6_addr *)sk->sk_v6_daddr;
	const int dif = sk->sk_bound_dev_if;
	struct net *net = sock_net(sk);
	const int sdif = inet_sk_bound_l3mdev(sk);
	const __portpair ports = INET_COMBINED_PORTS(inet->inet_dport, lport);
	const unsigned int hash = inet6_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
	struct inet_timewait_sock *tw = nullptr;
	const struct hlist_nulls_node *node;
	struct sock *sk2;

	spin_lock(lock);
	hlist_nulls_for_each_entry(sk2, node, &head->chain, sk_nulls_node)
	{
		if (sk2->sk_hash != hash)
			continue;
		if (!inet6_match(net, sk2, saddr, daddr, ports, dif, sdif))
			continue;
		/* Only a time-wait socket may hand its tuple on, and only when
		 * TCP says the new connection cannot be taken for the old. */
		if (sk2->sk_state == TCP_TIME_WAIT && sk->sk_protocol == IPPROTO_TCP && tcp_twsk_unique(sk, sk2, twp)) {
			tw = inet_twsk(sk2);
			break;
		}
		spin_unlock(lock);
		return -EADDRNOTAVAIL;
	}

	inet->inet_num = lport;
	inet->inet_sport = htons(lport);
	sk->sk_hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
	if (tw) {
		hlist_nulls_del_rcu(&tw->tw_node);
		WRITE_ONCE(tw->tw_node.pprev, nullptr);
		/* The chain's reference; the taker holds its own. */
		refcount_dec(&tw->tw_refcnt);
		__NET_INC_STATS(net, KORVU_MIB_TIMEWAITRECYCLED);
	}
	spin_unlock(lock);
	sock_prot_inuse_add(net, sk->sk_prot, 1);

	if (twp)
		*twp = tw;
	else if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;
}

} // namespace

extern "C" {

u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		  const struct in6_addr *faddr, const __be16 fport)
{
	u32 lhash, fhash, w[4];

	DO_ONCE(inet6_ehash_secrets_init);
	memcpy(&lhash, &laddr->s6_addr[12], 4);
	memcpy(w, faddr, 16);
	fhash = jhash2(w, 4, ipv6_hash_secret);
	return jhash_3words(lhash, fhash, ((u32)lport << 16) | (__force u32)fport,
			    inet6_ehash_secret + net_hash_mix(net));
}

struct sock *__inet6_lookup_established(const struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif, const int sdif)
{
	const __portpair ports = INET_COMBINED_PORTS(sport, hnum);
	const unsigned int hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
	const unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	const struct hlist_nulls_node *node;
	struct sock *sk;

begin:
	for (node = rcu_dereference(head->chain.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
		sk = hlist_nulls_entry(node, struct sock, sk_nulls_node);
		if (sk->sk_hash != hash)
			continue;
		if (!inet6_match(net, sk, saddr, daddr, ports, dif, sdif))
			continue;
		if (unlikely(!refcount_inc_not_zero(&sk->sk_refcnt)))
			return nullptr;
		/* Freed and reused for another flow between match and hold. */
		if (unlikely(!inet6_match(net, sk, saddr, daddr, ports, dif, sdif))) {
			sock_gen_put(sk);
			goto begin;
		}
		return sk;
	}
	/* The walk ended in another chain: an entry moved meanwhile. */
	if (get_nulls_value(node) != slot)
		goto begin;
	return nullptr;
}

struct sock *inet6_lookup_reuseport(const struct net *net, struct sock *sk, struct sk_buff *skb, int doff,
				    const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
				    unsigned short hnum, inet6_ehashfn_t ehashfn)
{
	if (!sk->sk_reuseport)
		return nullptr;
	return reuseport_select_sock(sk, ehashfn(net, daddr, hnum, saddr, sport), skb, doff);
}

struct sock *inet6_lookup_run_sk_lookup(const struct net *net, int protocol, struct sk_buff *skb, int doff,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif,
					inet6_ehashfn_t ehashfn)
{
	/* Until BPF socket lookup: a namespace's program array is always
	 * empty, and an empty array selects nothing. */
	(void)net, (void)protocol, (void)skb, (void)doff, (void)saddr, (void)sport, (void)daddr, (void)hnum,
		(void)dif, (void)ehashfn;
	return nullptr;
}

struct sock *inet6_lhash2_lookup(const struct net *net, struct inet_listen_hashbucket *ilb2, struct sk_buff *skb,
				 int doff, const struct in6_addr *saddr, const __be16 sport,
				 const struct in6_addr *daddr, const unsigned short hnum, const int dif, const int sdif)
{
	struct sock *result = nullptr;
	struct hlist_nulls_node *node;
	int hiscore = 0;

	for (node = rcu_dereference(ilb2->nulls_head.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
		struct sock *sk = hlist_nulls_entry(node, struct sock, sk_nulls_node);
		const int score = compute_score6(sk, net, hnum, daddr, dif, sdif);

		if (score > hiscore) {
			struct sock *member =
				inet6_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, inet6_ehashfn);
			if (member)
				return member;
			result = sk;
			hiscore = score;
		}
	}
	return result;
}

struct sock *inet6_lookup_listener(const struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb,
				   int doff, const struct in6_addr *saddr, const __be16 sport,
				   const struct in6_addr *daddr, const unsigned short hnum, const int dif,
				   const int sdif)
{
	struct sock *result;

	/* Programs run only for the namespace's own TCP table. */
	if (net->ipv4.tcp_death_row && hashinfo == net->ipv4.tcp_death_row->hashinfo) {
		result = inet6_lookup_run_sk_lookup(net, IPPROTO_TCP, skb, doff, saddr, sport, daddr, hnum, dif,
						    inet6_ehashfn);
		if (result)
			return IS_ERR(result) ? nullptr : result;
	}

	u32 hash2 = ipv6_portaddr_hash(net, daddr->s6_addr, hnum);
	result = inet6_lhash2_lookup(net, inet_lhash2_bucket(hashinfo, hash2), skb, doff, saddr, sport, daddr, hnum,
				     dif, sdif);
	if (result)
		return result;

	hash2 = ipv6_portaddr_hash(net, in6addr_any.s6_addr, hnum);
	return inet6_lhash2_lookup(net, inet_lhash2_bucket(hashinfo, hash2), skb, doff, saddr, sport, &in6addr_any,
				   hnum, dif, sdif);
}

struct sock *inet6_lookup(const struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
			  const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
			  const __be16 dport, const int dif)
{
	struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif, 0);

	if (sk)
		return sk;
	sk = inet6_lookup_listener(net, hashinfo, skb, doff, saddr, sport, daddr, ntohs(dport), dif, 0);
	if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	return sk;
}

int inet6_hash(struct sock *sk)
{
	if (sk->sk_state != TCP_CLOSE)
		return __inet_hash(sk, nullptr);
	return 0;
}

int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	u64 port_offset = 0;

	if (!inet_sk(sk)->inet_num)
		port_offset = secure_ipv6_port_ephemeral((const __be32 *)sk->sk_v6_rcv_saddr,
							 (const __be32 *)sk->sk_v6_daddr, inet_sk(sk)->inet_dport);
	return __inet_hash_connect(death_row, sk, port_offset, __inet6_check_established);
}

} // extern "C"
