/* Connecting an IPv4 datagram socket: the peer is fixed, the source
 * address chosen by the route if the socket has none, and the route kept
 * on the socket for later sends (and renewed on lock release when it
 * goes stale). */
#include <korvu/errno.h>
#include <korvu/in.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/l3mdev.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/security.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <uapi/korvu/in.h>

namespace {

/* The flow key of a socket's own sends, in its cork. */
void datagram_flow_init(struct sock *sk, struct flowi4 *fl4, int oif, __be32 daddr, __be32 saddr, __be16 dport)
{
	struct inet_sock *inet = inet_sk(sk);

	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = oif;
	fl4->flowi4_iif = 1; /* the loopback device */
	fl4->flowi4_mark = READ_ONCE(sk->sk_mark);
	fl4->flowi4_tos = inet->tos & IPTOS_RT_MASK;
	fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = sk->sk_protocol;
	fl4->flowi4_flags =
		(inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk)) ? FLOWI_FLAG_ANYSRC : 0;
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	security_sk_classify_flow(sk, &fl4->__fl_common);
}

} // namespace

bool inet_dgram_is_l3_master(struct net *net, int ifindex)
{
	if (!ifindex)
		return false;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	bool master = dev && netif_is_l3_master(dev);
	rcu_read_unlock();
	return master;
}

extern "C" {

int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);

	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	sk_dst_reset(sk);

	int oif = sk->sk_bound_dev_if;
	__be32 saddr = inet->inet_saddr;
	__be32 daddr = usin->sin_addr.s_addr;
	if (ipv4_is_multicast(daddr)) {
		if (!oif || inet_dgram_is_l3_master(net, oif))
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!oif) {
		oif = inet->uc_index;
	}

	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	datagram_flow_init(sk, fl4, oif, daddr, saddr, usin->sin_port);

	struct rtable *rt;
	if (!daddr || !saddr) {
		/* A first lookup without the socket fills in whichever end
		 * is missing. */
		rt = ip_route_output_key_hash(net, fl4, nullptr);
		if (!IS_ERR(rt)) {
			ip_rt_put(rt);
			fl4->flowi4_oif = oif;
			rt = ip_route_output_flow(net, fl4, sk);
		}
	} else {
		rt = ip_route_output_flow(net, fl4, sk);
	}
	/* Either lookup finding no route counts as a send without one. */
	if (IS_ERR(rt)) {
		int err = PTR_ERR(rt);
		if (err == -ENETUNREACH)
			IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		return err;
	}

	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr;
	if (!inet->inet_rcv_saddr) {
		inet->inet_rcv_saddr = fl4->saddr;
		/* The transport moves the socket to its bound-address chain. */
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	inet->inet_daddr = fl4->daddr;
	inet->inet_dport = usin->sin_port;
	reuseport_has_conns_set(sk);
	sk->sk_state = TCP_ESTABLISHED;
	u32 txhash = get_random_u32();
	WRITE_ONCE(sk->sk_txhash, txhash ? txhash : 1);
	atomic_set(&inet->inet_id, get_random_u16());

	sk_dst_set(sk, &rt->dst);
	return 0;
}

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	lock_sock(sk);
	int res = __ip4_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}

void ip4_datagram_release_cb(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
		rcu_read_unlock();
		return;
	}
	__be32 daddr = inet->inet_daddr;
	struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	struct flowi4 fl4;
	datagram_flow_init(sk, &fl4, sk->sk_bound_dev_if, daddr, inet->inet_saddr, inet->inet_dport);
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
	rcu_read_unlock();
}

} // extern "C"
