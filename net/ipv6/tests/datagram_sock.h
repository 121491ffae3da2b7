// An IPv6 UDP-like socket in a namespace of its own with loopback up,
// for the in-kernel tests of datagram connect, the error queue and flow
// labels; connect and disconnect are the datagram ones, rehash is
// counted.
#pragma once
#include <korvu/addrconf.h>
#include <korvu/inet_common.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

#include "../../ipv4/tests/lo_net.h"

namespace ip6_dgram_sock {

inline int rehashes;
inline void count_rehash(struct sock *) { rehashes++; }
// A disconnect without a bound port drops the socket from its table.
inline void no_unhash(struct sock *) {}

inline struct proto test_prot = {
	.close = nullptr,
	.pre_connect = nullptr,
	.connect = ip6_datagram_connect,
	.disconnect = __udp_disconnect,
	.unhash = no_unhash,
	.rehash = count_rehash,
	.obj_size = sizeof(struct inet_sock) + sizeof(struct ipv6_pinfo),
	.name = "KTESTIP6DGRAM",
};
inline bool prot_registered;

// first::last, with 0x2001 standing for the documentation prefix.
inline struct in6_addr addr6(u16 first, u8 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = (u8)(first >> 8);
	a.s6_addr[1] = (u8)first;
	if (first == 0x2001) {
		a.s6_addr[2] = 0x0d;
		a.s6_addr[3] = 0xb8;
	}
	a.s6_addr[15] = last;
	return a;
}

inline struct in6_addr mapped(__be32 v4)
{
	struct in6_addr a;
	ipv6_addr_set_v4mapped(v4, &a);
	return a;
}

inline struct sockaddr_in6 sin6(const struct in6_addr &a, u16 port, u32 scope = 0, u32 flowinfo = 0)
{
	struct sockaddr_in6 s = {};
	s.sin6_family = AF_INET6;
	s.sin6_port = htons(port);
	s.sin6_addr = a;
	s.sin6_scope_id = scope;
	s.sin6_flowinfo = htonl(flowinfo);
	return s;
}

// An IPv6 UDP-like socket in a namespace of its own with loopback up.
struct dgram : ktest_lo_net {
	struct sock *sk = nullptr;

	explicit dgram(struct ktest *t) : ktest_lo_net(t)
	{
		if (!ok)
			return;
		if (!prot_registered)
			prot_registered = proto_register(&test_prot, 1) == 0;
		ok = prot_registered;
		if (!ok)
			return;
		sk = sk_alloc(net, PF_INET6, GFP_KERNEL, &test_prot, 1);
		ok = sk != nullptr;
		if (!ok)
			return;
		sock_init_data(nullptr, sk);
		sk->sk_type = SOCK_DGRAM;
		sk->sk_protocol = IPPROTO_UDP;
		struct ipv6_pinfo *np = (struct ipv6_pinfo *)((char *)sk + sizeof(struct inet_sock));
		memset(np, 0, sizeof(*np));
		inet_sk(sk)->pinet6 = np;
		inet_sk(sk)->inet_sport = htons(5000);
		inet_sk(sk)->inet_num = 5000;
		inet_sk(sk)->uc_ttl = -1;
		np->hop_limit = -1;
		np->mcast_hops = 1;
		np->pmtudisc = IPV6_PMTUDISC_WANT;
		rehashes = 0;
	}
	~dgram()
	{
		if (sk) {
			skb_queue_purge(&sk->sk_error_queue);
			inet6_cleanup_sock(sk);
			sk_dst_reset(sk);
			sk_free(sk);
			// The route goes after a grace period, and it needs the
			// namespace's route operations then.
			rcu_barrier();
		}
	}
	struct ipv6_pinfo *np() { return inet6_sk(sk); }
	const struct in6_addr &peer() { return *(const struct in6_addr *)&sk->sk_v6_daddr; }
	const struct in6_addr &rcv() { return *(const struct in6_addr *)&sk->sk_v6_rcv_saddr; }
	int connect(const struct sockaddr_in6 &a, int len = sizeof(struct sockaddr_in6))
	{
		return ip6_datagram_connect(sk, (struct sockaddr *)&a, len);
	}
};

inline bool eq(const struct in6_addr &a, const struct in6_addr &b) { return ipv6_addr_equal(&a, &b); }

// A table row's index in the thousands, so that a failure names its row.
inline long row(int i, long v) { return i * 1000L + v; }

} // namespace ip6_dgram_sock
