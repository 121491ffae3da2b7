/* Finding the UDP socket of an arriving datagram: the exact address slot,
 * then the wildcard slot, then the port's primary slot, each scored so the
 * most specific socket wins (connected to this peer, bound to this
 * device). Runs under RCU without locks. */
#include <korvu/err.h>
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

} // extern "C"
