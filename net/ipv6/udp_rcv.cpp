/* UDP receive over IPv6, shared by UDP and UDP-Lite: the header, length
 * and checksum of an arriving datagram are checked, its socket (for a
 * multicast destination every matching socket) found and the datagram
 * queued; a datagram nobody wants is answered with port unreachable.
 * ICMPv6 errors about datagrams this host sent reach their sender here. */
#include <korvu/addrconf.h>
#include <korvu/err.h>
#include <korvu/filter.h>
#include <korvu/icmpv6.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/smp.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/udp.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

namespace {

/* IP6CB flag of a packet that carried a segment routing header. */
constexpr u16 IP6SKB_SEG6 = 0x0100;

const struct in6_addr *sk_rcv6(const struct sock *sk) { return (const struct in6_addr *)sk->sk_v6_rcv_saddr; }
const struct in6_addr *sk_peer6(const struct sock *sk) { return (const struct in6_addr *)sk->sk_v6_daddr; }

/* The arrival interfaces: through a layer-3 master the master is dif and
 * the enslaved device sdif. */
int udp6_dif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : IP6CB(skb)->iif;
}

// The two helpers have to stay a pair, since both test the same flag. With slave 5 under master 9,
// dif is 9 and sdif is 5; without the flag, arrival on device 5 gives dif 5 and sdif 0, where 0
// means there is no second interface.
int udp6_sdif(const struct sk_buff *skb) { return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0; }

// IPv6 has no header checksum of its own, so a UDP checksum of zero is refused unless the socket
// has opted in through NO_CHECK6_RX.
bool udp6_zero_csum_refused(struct sock *sk, const struct udphdr *uh)
{
	return !uh->check && !udp_test_bit(NO_CHECK6_RX, sk);
}

void udp6_csum_zero_error(struct sk_buff *skb)
{
	if (net_ratelimit())
		pr_debug("IPv6: udp checksum is 0 for [%pI6c]:%u->[%pI6c]:%u\n", &ipv6_hdr(skb)->saddr,
			 ntohs(udp_hdr(skb)->source), &ipv6_hdr(skb)->daddr, ntohs(udp_hdr(skb)->dest));
}

// Remembers the route a datagram arrived by, with the serial number it was valid under. The cookie
// is written only after udp_sk_rx_dst_set reports success, so it describes the route that was
// stored.
void udp6_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
	if (!udp_sk_rx_dst_set(sk, dst))
		return;
	const struct rt6_info *rt = (const struct rt6_info *)dst;
	u32 cookie = rt->sernum;
	// A route without a serial of its own takes that of the tree node it was derived from. Either
	// pointer may already be null, and then the cookie stays 0.
	if (!cookie) {
		rcu_read_lock();
		struct fib6_info *from = rcu_dereference(rt->from);
		if (from) {
			struct fib6_node *fn = rcu_dereference(from->fib6_node);
			if (fn)
				cookie = READ_ONCE(fn->fn_sernum);
		}
		rcu_read_unlock();
	}
	WRITE_ONCE(sk->sk_rx_dst_cookie, cookie);
}

// Tells whether a socket should get a copy of a multicast datagram. An unset peer port, peer
// address or local address on the socket matches anything; a set one must match exactly.
bool __udp_v6_is_mcast_sock(struct net *net, const struct sock *sk, __be16 loc_port,
			    const struct in6_addr *loc_addr, __be16 rmt_port, const struct in6_addr *rmt_addr,
			    int dif, int sdif, unsigned short hnum)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (!net_eq(sock_net(sk), net) || sk->udp_port_hash != hnum || sk->sk_family != AF_INET6 ||
	    (inet->inet_dport && inet->inet_dport != rmt_port) ||
	    (!ipv6_addr_any(sk_peer6(sk)) && !ipv6_addr_equal(sk_peer6(sk), rmt_addr)) ||
	    !inet_sk_bound_dev_eq(READ_ONCE(sk->sk_bound_dev_if), dif, sdif,
				  READ_ONCE(net->ipv4.sysctl_udp_l3mdev_accept)) ||
	    (!ipv6_addr_any(sk_rcv6(sk)) && !ipv6_addr_equal(sk_rcv6(sk), loc_addr)))
		return false;
	(void)loc_port;
	// Even when addresses and ports match, the socket's multicast membership and source filter for
	// this group and sender have the last word.
	return inet6_mc_check(sk, loc_addr, rmt_addr);
}

// Hands the datagram to each matching socket. Every match after the first gets a clone, and the
// original goes to the first one at the end, so three matches cost two clones. The original buffer
// is used up on both final branches.
int __udp6_lib_mcast_deliver(struct net *net, struct sk_buff *skb, const struct in6_addr *saddr,
			     const struct in6_addr *daddr, struct udp_table *udptable, int proto)
{
	const struct udphdr *uh = udp_hdr(skb);
	const unsigned short hnum = ntohs(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	// Up to 10 sockets in the port's slot are simply walked. From 11 on, the table keyed by
	// address and port is searched instead, in two passes: the slot of the group address, then
	// that of the wildcard address.
	const bool use_hash2 = hslot->count > 10;
	unsigned int hash2 = 0, hash2_any = 0;
	const int dif = udp6_dif(skb), sdif = udp6_sdif(skb);
	struct sock *sk, *first = nullptr;
	struct hlist_node *node;

	if (use_hash2) {
		hash2_any = ipv6_portaddr_hash(net, in6addr_any.s6_addr, hnum) & udptable->mask;
		hash2 = ipv6_portaddr_hash(net, daddr->s6_addr, hnum) & udptable->mask;
start_lookup:
		hslot = &udptable->hash2[hash2];
	}

	// The two tables link a socket through different nodes, so the entry macro has to follow
	// use_hash2; the wrong member would yield a bogus socket pointer.
	for (node = READ_ONCE(hslot->head.first); node; node = READ_ONCE(node->next)) {
		sk = use_hash2 ? hlist_entry(node, struct sock, __sk_common.skc_portaddr_node)
			       : hlist_entry(node, struct sock, sk_node);
		if (!__udp_v6_is_mcast_sock(net, sk, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
			continue;
		/* A socket that refuses zero checksums is not offered one. */
		if (udp6_zero_csum_refused(sk, uh))
			continue;
		// The first match is only remembered here. It is carried over into the second pass, so the
		// original is still delivered just once.
		if (!first) {
			first = sk;
			continue;
		}
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		// A failed clone costs this one socket its copy, counted as a drop on the socket and in
		// the statistics; the walk goes on for the others.
		if (unlikely(!nskb)) {
			atomic_inc(&sk->sk_drops);
			__UDP6_INC_STATS(net, UDP_MIB_RCVBUFERRORS, udp_is_udplite(sk));
			__UDP6_INC_STATS(net, UDP_MIB_INERRORS, udp_is_udplite(sk));
			continue;
		}
		if (udpv6_queue_rcv_skb(sk, nskb) > 0)
			consume_skb(nskb);
	}

	/* The wildcard slot follows the exact one when they differ. */
	if (use_hash2 && hash2 != hash2_any) {
		// Setting hash2 to the wildcard slot also ends the loop, as the condition above fails the
		// next time round.
		hash2 = hash2_any;
		goto start_lookup;
	}

	if (first) {
		if (udpv6_queue_rcv_skb(first, skb) > 0)
			consume_skb(skb);
	} else {
		kfree_skb(skb);
		__UDP6_INC_STATS(net, UDP_MIB_IGNOREDMULTI, proto == IPPROTO_UDPLITE);
	}
	return 0;
}

/* The tunnel socket an error about an encapsulated datagram belongs to,
 * asked through its own lookup with the headers pointing at the quoted
 * datagram; none when the socket declines. */
struct sock *__udp6_lib_err_encap(struct net *net, const struct ipv6hdr *hdr, const struct in6_addr *saddr,
				  const struct in6_addr *daddr, int offset, const struct udphdr *uh,
				  struct udp_table *udptable, struct sock *sk, struct sk_buff *skb, int dif)
{
	// Both offsets are saved because the lookup callback expects the headers to describe the
	// quoted datagram, while the caller goes on using the buffer afterwards.
	const int network_offset = skb_network_offset(skb);
	const int transport_offset = skb_transport_offset(skb);

	skb_set_network_header(skb, (const u8 *)hdr - skb->data);
	skb_set_transport_header(skb, offset);
	if (sk) {
		int (*lookup)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
		// A nonzero answer means the error is not this socket's. A socket found by the caller is
		// kept if it has no callback, whereas one found by the lookup below is then dropped.
		if (lookup && lookup(sk, skb))
			sk = nullptr;
	} else {
		// Here the quoted destination port is taken as the local one, the reverse of the caller's
		// lookup. For a quoted datagram from port 50000 to 4789 the caller looked for a local
		// 50000, and this looks for a local 4789, the port a tunnel endpoint listens on.
		sk = __udp6_lib_lookup(net, daddr, uh->source, saddr, uh->dest, dif, 0, udptable, skb);
		if (sk) {
			int (*lookup)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
			if (!lookup || lookup(sk, skb))
				sk = nullptr;
		}
	}
	/* Until IPv6 tunnels: there are no tunnel handlers to offer an
	 * error no socket took. */
	skb_set_network_header(skb, network_offset);
	skb_set_transport_header(skb, transport_offset);
	return sk;
}

} // namespace

extern "C" {

int udpv6_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb) { return __udp_queue_rcv_one_skb(sk, skb, false); }

int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb) { return __udp_queue_rcv_skb(sk, skb, false); }

int udp6_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb, struct udphdr *uh)
{
	/* A socket that wants a full sum gets one made from the checksum
	 * already verified. */
	if (inet_sk(sk)->convert_csum && uh->check && !udp_is_udplite(sk) && skb->csum_valid &&
	    skb->ip_summed == CHECKSUM_NONE) {
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);
		skb->csum = ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_UDP, 0));
		skb->ip_summed = CHECKSUM_COMPLETE;
	}
	const int ret = udpv6_queue_rcv_skb(sk, skb);
	// Only a positive result is passed up; a negative one from queueing becomes 0.
	return ret > 0 ? ret : 0;
}

// Checks length and checksum, then tries a socket already attached to the buffer, multicast
// delivery and the ordinary lookup, in that order. The error labels fall through:
// report_csum_error into csum_error into discard, so a checksum failure raises both the checksum
// and the general error counter.
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct net *net = dev_net(skb->dev);
	const struct in6_addr *saddr, *daddr;
	bool refcounted, prefetched;
	struct udphdr *uh;
	struct sock *sk;
	u32 ulen = 0;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto discard;

	saddr = &ipv6_hdr(skb)->saddr;
	daddr = &ipv6_hdr(skb)->daddr;
	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	// This applies to UDP-Lite too: its length field is a checksum coverage and cannot exceed the
	// packet either.
	if (ulen > skb->len)
		goto short_packet;

	if (proto == IPPROTO_UDP) {
		/* A zero length field is a jumbogram's: the packet says. */
		if (ulen == 0)
			ulen = skb->len;
		if (ulen < sizeof(*uh))
			goto short_packet;
		// Bytes past the UDP length are padding and are cut off: a length of 50 in a 60 byte
		// buffer drops 10. Trimming may move the header data, so the three pointers into it are
		// fetched again.
		if (ulen < skb->len) {
			if (pskb_trim_rcsum(skb, ulen))
				goto short_packet;
			saddr = &ipv6_hdr(skb)->saddr;
			daddr = &ipv6_hdr(skb)->daddr;
			uh = udp_hdr(skb);
		}
	}

	if (udp6_csum_init(skb, uh, proto))
		goto csum_error;

	sk = udp_steal_sock(skb, &refcounted, &prefetched);
	if (sk) {
		if (prefetched && (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) && sk->sk_reuseport) {
			/* A group member found ahead of time stands for its
			 * group: the flow picks the member. */
			struct sock *choice = inet6_lookup_reuseport(net, sk, skb, sizeof(struct udphdr), saddr,
								     uh->source, daddr, ntohs(uh->dest), udp6_ehashfn);

			if (IS_ERR(choice)) {
				// Jumping to no_sk leaves the socket behind, so a reference held on it has to be
				// dropped first.
				if (refcounted)
					sock_put(sk);
				goto no_sk;
			}
			if (choice && choice != sk) {
				if (refcounted)
					sock_put(sk);
				// The socket picked from the group carries no reference, so clearing the flag
				// keeps the later sock_put calls from dropping one that was never taken.
				refcounted = false;
				sk = choice;
			}
		}
		struct dst_entry *dst = skb_dst(skb);

		if (dst && unlikely(rcu_dereference(sk->sk_rx_dst) != dst))
			udp6_sk_rx_dst_set(sk, dst);
		if (udp6_zero_csum_refused(sk, uh)) {
			if (refcounted)
				sock_put(sk);
			goto report_csum_error;
		}
		const int ret = udp6_unicast_rcv_skb(sk, skb, uh);
		if (refcounted)
			sock_put(sk);
		return ret;
	}

	// Tested before the unicast lookup, which would find a single socket at most.
	if (ipv6_addr_is_multicast(daddr))
		return __udp6_lib_mcast_deliver(net, skb, saddr, daddr, udptable, proto);

	sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, udp6_dif(skb), udp6_sdif(skb), udptable,
			       skb);
	if (sk) {
		if (udp6_zero_csum_refused(sk, uh))
			goto report_csum_error;
		return udp6_unicast_rcv_skb(sk, skb, uh);
	}
no_sk:
	reason = SKB_DROP_REASON_NO_SOCKET;
	// A zero checksum with no socket to accept it is treated as a checksum error and gets no
	// ICMPv6 answer.
	if (!uh->check)
		goto report_csum_error;
	if (!udp_xfrm_policy_ok(nullptr, skb))
		goto discard;
	udp_nf_reset_ct(skb);

	/* A datagram with a bad checksum gets no answer. */
	if (!skb_csum_unnecessary(skb)) {
		const bool bad = UDP_SKB_CB(skb)->cscov == skb->len
					 ? __skb_checksum_complete(skb)
					 : __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
		if (bad)
			goto csum_error;
	}

	// Reached only with a verified checksum and the policy's consent. The ICMPv6 error quotes the
	// datagram, so it is sent before the buffer is dropped.
	__UDP6_INC_STATS(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	sk_skb_reason_drop(nullptr, skb, reason);
	return 0;

short_packet:
	if (reason == SKB_DROP_REASON_NOT_SPECIFIED)
		reason = SKB_DROP_REASON_PKT_TOO_SMALL;
	if (net_ratelimit())
		pr_debug("UDP%sv6: short packet: From [%pI6c]:%u %d/%d to [%pI6c]:%u\n",
			 proto == IPPROTO_UDPLITE ? "-Lite" : "", saddr, ntohs(uh->source), ulen, skb->len, daddr,
			 ntohs(uh->dest));
	goto discard;

report_csum_error:
	udp6_csum_zero_error(skb);
csum_error:
	// A reason set earlier wins: a bad checksum found after the socket lookup failed is still
	// reported as no socket.
	if (reason == SKB_DROP_REASON_NOT_SPECIFIED)
		reason = SKB_DROP_REASON_UDP_CSUM;
	__UDP6_INC_STATS(net, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
discard:
	__UDP6_INC_STATS(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	sk_skb_reason_drop(nullptr, skb, reason);
	return 0;
}

int udpv6_rcv(struct sk_buff *skb) { return __udp6_lib_rcv(skb, dev_net(skb->dev)->ipv4.udp_table, IPPROTO_UDP); }

// Finds the socket that sent the quoted datagram and tells it of the error. Path MTU and redirect
// news update routes first; what remains goes to a tunnel's handler, the error queue or sk_err.
int __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
		   struct udp_table *udptable)
{
	const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
	const struct in6_addr *saddr = &hdr->saddr;
	const struct in6_addr *daddr = &hdr->daddr;
	const struct udphdr *uh = (const struct udphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	const int dif = udp6_dif(skb), sdif = udp6_sdif(skb);
	bool tunnel = false;
	int err;

	/* Behind a segment routing header the final destination is the
	 * first entry of its segment list. */
	if (opt->flags & IP6SKB_SEG6)
		daddr = (const struct in6_addr *)(skb->data + opt->srhoff + 8);

	// The quoted datagram was sent by this host, so its source is the local end and its
	// destination the remote one, the opposite of the receive path.
	struct sock *sk = __udp6_lib_lookup(net, daddr, uh->dest, saddr, uh->source, dif, sdif, udptable, nullptr);
	if (!sk || READ_ONCE(udp_sk(sk)->encap_type)) {
		if (static_branch_unlikely(&udpv6_encap_needed_key))
			sk = __udp6_lib_err_encap(net, hdr, saddr, daddr, offset, uh, udptable, sk, skb, dif);
		if (!sk) {
			__ICMP6_INC_STATS(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
			return -ENOENT;
		}
		tunnel = true;
	}

	const struct ipv6_pinfo *np = inet6_sk(sk);
	bool harderr = icmpv6_err_convert(type, code, &err);

	if (type == ICMPV6_PKT_TOOBIG) {
		const u8 pmtudisc = READ_ONCE(np->pmtudisc);
		if (pmtudisc == IPV6_PMTUDISC_INTERFACE || pmtudisc == IPV6_PMTUDISC_OMIT)
			return 0;
		// The new MTU is recorded even if the application never hears of it. Unless discovery is
		// set to DONT, the error then counts as hard, so a connected socket sees it without having
		// asked for the error queue.
		ip6_sk_update_pmtu(skb, sk, info);
		if (pmtudisc != IPV6_PMTUDISC_DONT)
			harderr = true;
	}
	if (type == NDISC_REDIRECT) {
		if (tunnel)
			ip6_redirect(skb, sock_net(sk), dif, READ_ONCE(sk->sk_mark), sk->sk_uid);
		else
			ip6_sk_redirect(skb, sk);
		return 0;
	}
	// A tunnel socket has no application waiting for the error, so it goes to the tunnel's
	// callback, if there is one, and never to sk_err.
	if (tunnel) {
		auto *encap_err_rcv = READ_ONCE(udp_sk(sk)->encap_err_rcv);
		if (encap_err_rcv)
			encap_err_rcv(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
		return 0;
	}
	if (inet_test_bit(INET_FLAGS_RECVERR6, sk)) {
		ipv6_icmp_error(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
	} else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
		/* Without the error queue only a connected socket hears of
		 * a hard error; an unconnected one talks to many peers. */
		return 0;
	}
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
	return 0;
}

int udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return __udp6_lib_err(skb, opt, type, code, offset, info, dev_net(skb->dev)->ipv4.udp_table);
}

} // extern "C"
