/* IPv6 datagram sockets: connecting (IPv4 and mapped peers through the
 * IPv4 connect), keeping the connected route fresh, the error queue's
 * ICMPv6 and local reports, the path-MTU notice, and the /proc line of
 * a socket. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_common.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/random.h>
#include <korvu/raw.h>
#include <korvu/rcupdate.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

namespace {

/* The address length before sin6_scope_id. */
constexpr int SIN6_LEN_RFC2133 = 24;
/* The IPv4 receive address of a socket bound to IPv6 alone. */
constexpr __be32 LOOPBACK4_IPV6 = cpu_to_be32(0x7f000006);
/* Of the flow information a connect may give, the class and the label. */
constexpr __be32 FLOWINFO_CONNECT_MASK = cpu_to_be32(0x0FFFFFFF);
/* The IPv4 receive options that make a report carry IPv4 messages. */
constexpr unsigned long IPV4_CMSG_FLAGS_MASK = (1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1;

/* The path-MTU notice rides in the control block of its packet. */
struct ip6_mtuinfo *mtu_info(struct sk_buff *skb) { return (struct ip6_mtuinfo *)skb->cb; }
// The notice is written over the cb bytes, so a record larger than that array would run into the
// sk_buff fields behind it. The build stops instead.
static_assert(sizeof(struct ip6_mtuinfo) <= sizeof(((struct sk_buff *)0)->cb));

/* The reader's control message: the record, then the reporting node. */
struct errhdr6 {
	struct sock_extended_err ee;
	struct sockaddr_in6 offender;
};
// 16 bytes of sock_extended_err plus 28 of sockaddr_in6. Readers of the control message rely on
// this layout, so padding or a new field must not slip in.
static_assert(sizeof(struct errhdr6) == 44);

// Both helpers give a writable view of the address inside the socket, so assigning through the
// pointer changes the socket itself.
struct in6_addr *rcv_saddr(struct sock *sk) { return (struct in6_addr *)&sk->sk_v6_rcv_saddr; }
struct in6_addr *peer_addr(struct sock *sk) { return (struct in6_addr *)&sk->sk_v6_daddr; }

bool mapped_any(const struct in6_addr *a)
{
	struct in6_addr any;
	ipv6_addr_set_v4mapped(0, &any);
	return ipv6_addr_equal(a, &any);
}

/* Whether the given interface may serve a socket bound to another: the
 * socket is unbound, or bound to it or to its layer-3 master. */
bool dev_fits_binding(struct sock *sk, int ifindex)
{
	const int bound = sk->sk_bound_dev_if;
	return !bound || bound == ifindex || l3mdev_master_ifindex_by_index(sock_net(sk), ifindex) == bound;
}

/* After an IPv4 connect: the peer and, where unset, the local addresses in
 * their mapped form. */
int ipv4_connected(struct sock *sk, int err)
{
	// The result of the IPv4 connect is passed in directly. On failure the IPv6 view of the
	// addresses stays as it was.
	if (err)
		return err;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	ipv6_addr_set_v4mapped(inet->inet_daddr, peer_addr(sk));
	if (ipv6_addr_any(&np->saddr) || mapped_any(&np->saddr))
		ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
	// An address chosen by an earlier bind is kept; only a wildcard is replaced. The rehash has to
	// follow the change, because the socket may be hashed by its receive address and would
	// otherwise sit under the old one.
	if (ipv6_addr_any(rcv_saddr(sk)) || mapped_any(rcv_saddr(sk))) {
		ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, rcv_saddr(sk));
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	return 0;
}

/* The scope identifier a reported address is given: the arrival
 * interface for one that means nothing without it. */
u32 scope_of(const struct in6_addr *a, int iif) { return ipv6_addr_needs_scope(a) ? (u32)iif : 0; }

// Builds a packet holding nothing but an empty IPv6 header, as a carrier for reports that no
// received packet caused. It allocates with GFP_ATOMIC, so it does not sleep, and returns null
// when memory is short.
struct sk_buff *report_skb()
{
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb->protocol = htons(ETH_P_IPV6);
	skb_put(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	// The buffer comes uninitialised, so it is cleared first; ip6_flow_hdr() then writes the
	// version with a zero class and label.
	memset(ipv6_hdr(skb), 0, sizeof(struct ipv6hdr));
	ip6_flow_hdr(ipv6_hdr(skb), 0, 0);
	return skb;
}

} // namespace

extern "C" {

// Connects with the socket lock already held; ip6_datagram_connect() is the variant that takes it.
// IPv4 and mapped peers are handed to the IPv4 connect, others are stored in the socket and routed
// by ip6_datagram_dst_update().
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = (struct sockaddr_in6 *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	// Tested before the length check, because an IPv4 address is shorter than the 24 bytes an IPv6
	// one needs. The IPv4 connect receives addr_len to judge for itself.
	if (usin->sin6_family == AF_INET) {
		if (ipv6_only_sock(sk))
			return -EAFNOSUPPORT;
		return ipv4_connected(sk, __ip4_datagram_connect(sk, uaddr, addr_len));
	}
	// The shorter form without sin6_scope_id is accepted, which is why the scope is read further
	// down only when addr_len covers the full structure.
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	const __be32 flowlabel =
		inet_test_bit(INET_FLAGS_SNDFLOW, sk) ? usin->sin6_flowinfo & FLOWINFO_CONNECT_MASK : 0;

	struct in6_addr daddr = usin->sin6_addr;
	if (ipv6_addr_any(&daddr)) {
		/* Connecting to the wildcard means this host. */
		if (ipv6_addr_v4mapped(rcv_saddr(sk)))
			ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &daddr);
		else
			daddr = in6addr_loopback;
	}

	// This comes after the wildcard replacement, so a socket bound to a mapped address that
	// connects to :: arrives here with ::ffff:127.0.0.1.
	if (ipv6_addr_v4mapped(&daddr)) {
		if (ipv6_only_sock(sk))
			return -ENETUNREACH;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		memcpy(&sin.sin_addr.s_addr, &daddr.s6_addr[12], 4);
		return ipv4_connected(sk, __ip4_datagram_connect(sk, (struct sockaddr *)&sin, sizeof(sin)));
	}

	if (ipv6_addr_needs_scope(&daddr)) {
		// A scope given by the caller binds the socket to that interface. If it is already bound,
		// the scope must name the same interface or one whose layer-3 master is the bound device.
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			if (!dev_fits_binding(sk, (int)usin->sin6_scope_id))
				return -EINVAL;
			WRITE_ONCE(sk->sk_bound_dev_if, (int)usin->sin6_scope_id);
		}
		if (!sk->sk_bound_dev_if && ipv6_addr_is_multicast(&daddr))
			WRITE_ONCE(sk->sk_bound_dev_if, READ_ONCE(np->mcast_oif));
		/* A scoped peer is reached through one interface only. */
		if (!sk->sk_bound_dev_if)
			return -EINVAL;
	}

	// The route lookup reads the peer from the socket, so the new values must be stored before it
	// runs. The old ones are kept to restore an earlier connection if it fails; a device binding
	// made above is not undone.
	const struct in6_addr old_daddr = *peer_addr(sk);
	const __be32 old_flowlabel = np->flow_label;
	const __be16 old_dport = inet->inet_dport;

	*peer_addr(sk) = daddr;
	np->flow_label = flowlabel;
	inet->inet_dport = usin->sin6_port;

	const int err = ip6_datagram_dst_update(sk, true);
	if (err) {
		*peer_addr(sk) = old_daddr;
		np->flow_label = old_flowlabel;
		inet->inet_dport = old_dport;
		return err;
	}

	// Reached only with a route in place, so a failed connect never marks the reuseport group or
	// the socket as connected.
	reuseport_has_conns_set(sk);
	sk->sk_state = TCP_ESTABLISHED;
	const u32 txhash = get_random_u32();
	// A random value of zero is turned into one, so the stored hash is never zero.
	WRITE_ONCE(sk->sk_txhash, txhash ? txhash : 1);
	return 0;
}

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	lock_sock(sk);
	const int res = __ip6_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}

// For sockets that must not fall back to IPv4 by address family: AF_INET is refused here, before
// the lock is taken. A mapped IPv6 address still passes this test.
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (((struct sockaddr_in6 *)uaddr)->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	return ip6_datagram_connect(sk, uaddr, addr_len);
}

// Looks up a route from the peer, ports, label and options stored in the socket and caches it
// there. With fix_sk_saddr, as on connect, unset local addresses are filled from the chosen
// source; a refresh passes false and leaves them alone. Returns zero or a negative error.
int ip6_datagram_dst_update(struct sock *sk, bool fix_sk_saddr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ip6_flowlabel *flowlabel = nullptr;
	int err = 0;

	// A label must be one the socket may use, or the call fails with -EINVAL. A successful lookup
	// holds a reference, which is dropped at out.
	if (inet_test_bit(INET_FLAGS_SNDFLOW, sk) && (np->flow_label & IPV6_FLOWLABEL_MASK)) {
		flowlabel = fl6_sock_lookup(sk, np->flow_label);
		if (IS_ERR(flowlabel))
			return -EINVAL;
	}

	struct flowi6 fl6 = {};
	fl6.flowi6_proto = sk->sk_protocol;
	memcpy(fl6.daddr, sk->sk_v6_daddr, 16);
	memcpy(fl6.saddr, &np->saddr, 16);
	fl6.flowi6_mark = READ_ONCE(sk->sk_mark);
	fl6.fl6_dport = inet->inet_dport;
	fl6.fl6_sport = inet->inet_sport;
	// The class sits just above the 20-bit label: class 0x20 with label 0x12345 gives 0x02012345
	// in host order.
	fl6.flowlabel = (cpu_to_be32((u32)np->tclass << 20) | np->flow_label) & IPV6_FLOWINFO_MASK;
	fl6.flowi6_uid = sk->sk_uid;
	// The device binding wins, then the sticky packet information, then the default for multicast
	// or unicast peers. Zero leaves the choice to routing.
	int oif = sk->sk_bound_dev_if;
	if (!oif)
		oif = np->sticky_pktinfo.ipi6_ifindex;
	if (!oif)
		oif = ipv6_addr_is_multicast(peer_addr(sk)) ? READ_ONCE(np->mcast_oif) : READ_ONCE(np->ucast_oif);
	fl6.flowi6_oif = oif;
	security_sk_classify_flow(sk, &fl6.__fl_common);

	struct in6_addr final;
	// The options may be replaced concurrently, so they are used only inside this section. With a
	// routing header the flow's destination becomes the first hop, and the real one is copied to
	// final, which lives on the stack and outlasts the unlock.
	rcu_read_lock();
	const struct ipv6_txoptions *opt = flowlabel ? flowlabel->opt : rcu_dereference(np->opt);
	struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);
	rcu_read_unlock();

	struct dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = PTR_ERR(dst);
		goto out;
	}

	if (fix_sk_saddr) {
		if (ipv6_addr_any(&np->saddr))
			memcpy(&np->saddr, fl6.saddr, 16);
		// Tested apart from np->saddr, since either can be set without the other. Rehashing
		// follows the new receive address so that lookups find the socket.
		if (ipv6_addr_any(rcv_saddr(sk))) {
			memcpy(sk->sk_v6_rcv_saddr, fl6.saddr, 16);
			inet->inet_rcv_saddr = LOOPBACK4_IPV6;
			if (sk->sk_prot->rehash)
				sk->sk_prot->rehash(sk);
		}
	}
	ip6_sk_dst_store_flow(sk, dst, &fl6);
out:
	fl6_sock_release(flowlabel);
	return err;
}

// Refreshes a cached route that has gone stale. Mapped peers are skipped because their route
// belongs to IPv4.
void ip6_datagram_release_cb(struct sock *sk)
{
	if (ipv6_addr_v4mapped(peer_addr(sk)))
		return;
	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	// An obsolete mark alone is not enough: the route's own check, given the stored cookie, may
	// still accept it. Just the verdict leaves the RCU section, since dst may vanish after the
	// unlock.
	const bool stale = dst && dst->obsolete && !dst->ops->check(dst, inet6_sk(sk)->dst_cookie);
	rcu_read_unlock();
	if (stale)
		ip6_datagram_dst_update(sk, false);
}

// Queues a received ICMPv6 error for the socket if it asked for reports. Nothing is returned, so a
// failed clone simply loses the report.
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	const struct icmp6hdr *icmph = icmp6_hdr(skb);

	if (!inet_test_bit(INET_FLAGS_RECVERR6, sk))
		return;
	// The caller keeps its packet; the queue gets a clone with its own control block. The header
	// pointer taken above stays usable because a clone shares the data.
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	skb->protocol = htons(ETH_P_IPV6);

	struct sock_extended_err ee = {};
	ee.ee_errno = err;
	ee.ee_origin = SO_EE_ORIGIN_ICMP6;
	ee.ee_type = icmph->icmp6_type;
	ee.ee_code = icmph->icmp6_code;
	ee.ee_info = info;
	/* The offending packet's header follows the ICMPv6 header. */
	const auto *offending = (const struct ipv6hdr *)(icmph + 1);
	/* Unreachable and time-exceeded errors may carry extensions behind
	 * the quoted datagram, whose length (in 8-byte units) is the first
	 * byte after the checksum. */
	const bool ext = inet_test_bit(INET_FLAGS_RECVERR6_RFC4884, sk) &&
			 (icmph->icmp6_type == ICMPV6_DEST_UNREACH || icmph->icmp6_type == ICMPV6_TIME_EXCEED);
	// The address is recorded as an offset from the network header. With ICMPv6 right behind the
	// IPv6 header it is 40 + 8 + 24 = 72. A quoted length byte of 16 means 128 bytes; -1 is passed
	// when extensions do not apply.
	sock_exterr_queue(sk, skb, &ee, (const u8 *)&offending->daddr - skb_network_header(skb), port, payload,
			  ext ? icmph->icmp6_dataun.un_data8[0] * 8 : -1);
}

// Reports an error found on this host while sending. There is no offending packet, so a blank
// header carries the destination for ipv6_recv_error() to read back.
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
	if (!inet_test_bit(INET_FLAGS_RECVERR6, sk))
		return;
	struct sk_buff *skb = report_skb();
	if (!skb)
		return;
	struct ipv6hdr *iph = ipv6_hdr(skb);
	memcpy(&iph->daddr, fl6->daddr, 16);

	struct sock_extended_err ee = {};
	ee.ee_errno = err;
	ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	ee.ee_info = info;
	// The payload starts at the tail, right behind the header, so the report has no data bytes.
	sock_exterr_queue(sk, skb, &ee, (u8 *)&iph->daddr - skb_network_header(skb), fl6->fl6_dport,
			  skb_tail_pointer(skb), -1);
}

// Keeps one path-MTU notice per socket, outside the error queue, for ipv6_recv_rxpmtu() to
// collect.
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np->rxopt.bits.rxpmtu)
		return;
	struct sk_buff *skb = report_skb();
	if (!skb)
		return;
	memcpy(&ipv6_hdr(skb)->daddr, fl6->daddr, 16);

	struct ip6_mtuinfo *info = mtu_info(skb);
	// The whole record is later copied to the reader, so unset fields must not hold leftover
	// memory.
	memset(info, 0, sizeof(*info));
	info->ip6m_addr.sin6_family = AF_INET6;
	info->ip6m_addr.sin6_scope_id = (u32)fl6->flowi6_oif;
	memcpy(&info->ip6m_addr.sin6_addr, fl6->daddr, 16);
	info->ip6m_mtu = mtu;

	// Moves the data start past the header, leaving an empty payload; the reader's information
	// lies in the control block.
	__skb_pull(skb, skb_tail_pointer(skb) - skb->data);
	skb_reset_transport_header(skb);
	/* A newer notice replaces one not yet read. */
	kfree_skb(xchg(&np->rxpmtu, skb));
}

// Takes one report off the error queue and returns the number of payload bytes copied, or -EAGAIN
// if the queue is empty. The name receives the original destination, the control message the
// record and the node that reported it.
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb = sock_dequeue_err_skb(sk);

	if (!skb)
		return -EAGAIN;
	const int copied = sock_exterr_copy(sk, skb, msg, len);
	if (copied < 0)
		return copied;

	const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	const bool v6 = skb->protocol == htons(ETH_P_IPV6);
	const u8 *nh = skb_network_header(skb);
	// The control block is laid out differently for each protocol, so the packet's protocol
	// decides how the arrival interface is read.
	const int iif = v6 ? IP6CB(skb)->iif : ((struct inet_skb_parm *)skb->cb)->iif;
	const u8 origin = serr->ee.ee_origin;

	auto *sin = (struct sockaddr_in6 *)msg->msg_name;
	if (sin && (origin == SO_EE_ORIGIN_ICMP6 || origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_LOCAL ||
		    serr->port)) {
		memset(sin, 0, sizeof(*sin));
		sin->sin6_family = AF_INET6;
		sin->sin6_port = serr->port;
		if (v6) {
			// addr_offset was set when the report was queued and still leads from the network
			// header to the recorded address.
			memcpy(&sin->sin6_addr, nh + serr->addr_offset, 16);
			/* The address is the destination of the header it
			 * lies in. */
			const auto *hdr = (const struct ipv6hdr *)(nh + serr->addr_offset - offsetof(struct ipv6hdr, daddr));
			if (inet_test_bit(INET_FLAGS_SNDFLOW, sk))
				sin->sin6_flowinfo = ip6_flowinfo(hdr);
			sin->sin6_scope_id = scope_of(&sin->sin6_addr, iif);
		} else {
			__be32 a;
			memcpy(&a, nh + serr->addr_offset, 4);
			ipv6_addr_set_v4mapped(a, &sin->sin6_addr);
		}
		*addr_len = sizeof(*sin);
	}

	struct errhdr6 errhdr;
	memcpy(&errhdr.ee, &serr->ee, sizeof(errhdr.ee));
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	// Local reports have no remote node, so their offender stays zeroed. Origins other than ICMP
	// need a known arrival interface.
	if (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 || (origin != SO_EE_ORIGIN_LOCAL && iif)) {
		struct sockaddr_in6 *off = &errhdr.offender;
		off->sin6_family = AF_INET6;
		if (np->rxopt.all)
			ip6_datagram_recv_common_ctl(sk, msg, skb);
		if (v6) {
			off->sin6_addr = ipv6_hdr(skb)->saddr;
			if (np->rxopt.all)
				ip6_datagram_recv_specific_ctl(sk, msg, skb);
			off->sin6_scope_id = scope_of(&off->sin6_addr, iif);
		} else {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &off->sin6_addr);
			if (READ_ONCE(inet_sk(sk)->inet_flags) & IPV4_CMSG_FLAGS_MASK)
				ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
		}
	}

	put_cmsg(msg, IPPROTO_IPV6, IPV6_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}

int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	// The exchange takes the notice and empties the slot in one step, so two readers cannot get
	// the same one and a notice arriving meanwhile is not lost.
	struct sk_buff *skb = xchg(&inet6_sk(sk)->rxpmtu, nullptr);

	if (!skb)
		return -EAGAIN;
	const int copied = sock_exterr_copy(sk, skb, msg, len);
	if (copied < 0)
		return copied;

	struct ip6_mtuinfo info = *mtu_info(skb);
	auto *sin = (struct sockaddr_in6 *)msg->msg_name;
	if (sin) {
		memset(sin, 0, sizeof(*sin));
		sin->sin6_family = AF_INET6;
		sin->sin6_scope_id = info.ip6m_addr.sin6_scope_id;
		sin->sin6_addr = info.ip6m_addr.sin6_addr;
		*addr_len = sizeof(*sin);
	}
	put_cmsg(msg, IPPROTO_IPV6, IPV6_PATHMTU, sizeof(info), &info);
	consume_skb(skb);
	return copied;
}

void __ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp, int rqueue,
			       int bucket)
{
	// Addresses are printed as four 32-bit words in host order, not byte by byte: on a
	// little-endian machine ::1 ends in 01000000. Copying into arrays keeps the words aligned.
	u32 src[4], dest[4];
	memcpy(src, sp->sk_v6_rcv_saddr, 16);
	memcpy(dest, sp->sk_v6_daddr, 16);

	seq_printf(seq,
		   "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d "
		   "%pK %u\n",
		   bucket, src[0], src[1], src[2], src[3], srcp, dest[0], dest[1], dest[2], dest[3], destp,
		   sp->sk_state, sk_wmem_alloc_get(sp), rqueue, 0, 0UL, 0,
		   from_kuid_munged(seq_reader_user_ns(seq), sock_i_uid(sp)), 0, sock_i_ino(sp),
		   refcount_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

} // extern "C"
