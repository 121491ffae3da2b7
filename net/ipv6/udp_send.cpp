/* UDP send and receive calls over IPv6. A send to an IPv4-mapped
 * destination, or one corked through IPv4, is IPv4 UDP's; the rest build
 * one datagram without the socket lock, or gather corked pieces on the
 * write queue under it. The header and checksum are written last. */
#include <korvu/addrconf.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/in.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_common.h>
#include <korvu/ip.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/udp.h>

namespace {

/* The length of the first, scope-less form of the IPv6 address. */
constexpr int SIN6_LEN_V1 = 24;

/* A device checksum: the pseudo-header sum for a single buffer, the
 * whole sum in software over a chain. */
void udp6_hwcsum_outgoing(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr, int len)
{
	// The transport header must be set and, for a chain, each fragment's csum already filled in,
	// as those sums are added here and not computed again.
	struct udphdr *uh = udp_hdr(skb);
	const int offset = skb_transport_offset(skb);

	if (!skb_has_frag_list(skb)) {
		// The device sums from csum_start to the end and stores the result csum_offset bytes
		// further on. The field is seeded with the uninverted pseudo-header sum, so that sum is
		// included.
		skb->csum_start = skb_transport_header(skb) - skb->head;
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = ~csum_ipv6_magic(saddr, daddr, len, IPPROTO_UDP, 0);
		return;
	}
	int hlen = len;
	__wsum csum = 0;
	struct sk_buff *frags;
	skb_walk_frags(skb, frags)
	{
		csum = csum_add(csum, frags->csum);
		// What is left in hlen is the part held by the head buffer: with len 3000 and two
		// fragments of 1000, the last 1000 bytes are summed from the head, starting at the UDP
		// header.
		hlen -= frags->len;
	}
	csum = skb_checksum(skb, offset, hlen, csum);
	skb->ip_summed = CHECKSUM_NONE;
	uh->check = csum_ipv6_magic(saddr, daddr, len, IPPROTO_UDP, csum);
	// Zero on the wire would mean no checksum, so a sum that comes out as zero is sent as its
	// other form, all ones.
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
}

/* An IPv4-mapped destination goes out through IPv4 UDP with the same
 * port; the caller's name is put back afterwards. */
int udpv6_sendmsg_v4(struct sock *sk, struct msghdr *msg, size_t len, const struct in6_addr *daddr, __be16 port)
{
	struct sockaddr_in sin = {};
	void *saved_name = msg->msg_name;
	const int saved_len = msg->msg_namelen;

	if (ipv6_only_sock(sk))
		return -ENETUNREACH;
	sin.sin_family = AF_INET;
	sin.sin_port = port;
	// The IPv4 address is the last four bytes of the mapped form. The name must be restored after
	// the call because sin lives on this stack frame.
	memcpy(&sin.sin_addr.s_addr, &daddr->s6_addr[12], 4);
	msg->msg_name = &sin;
	msg->msg_namelen = sizeof(sin);
	const int err = udp_sendmsg(sk, msg, len);
	msg->msg_name = saved_name;
	msg->msg_namelen = saved_len;
	return err;
}

} // namespace

extern "C" {

// Drops a corked datagram through the family that corked it. The pending field holds that family,
// or 0 when nothing is corked.
void udp_v6_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	if (up->pending == AF_INET) {
		udp_flush_pending_frames(sk);
	} else if (up->pending) {
		up->len = 0;
		WRITE_ONCE(up->pending, 0);
		ip6_flush_pending_frames(sk);
	}
}

// Fills in the UDP header of a finished datagram and sends it. The checksum takes one of four
// ways: coverage for UDP-Lite, none at all, left to the device, or summed in software from the
// data.
int udp_v6_send_skb(struct sk_buff *skb, struct flowi6 *fl6, struct inet_cork *cork)
{
	struct sock *sk = skb->sk;
	const int is_udplite = udp_is_udplite(sk);
	const int offset = skb_transport_offset(skb);
	const int len = skb->len - offset;
	const int datalen = len - sizeof(struct udphdr);
	const auto *saddr = (const struct in6_addr *)fl6->saddr;
	const auto *daddr = (const struct in6_addr *)fl6->daddr;
	struct udphdr *uh = udp_hdr(skb);
	__wsum csum = 0;
	int err;

	uh->source = fl6->fl6_sport;
	uh->dest = fl6->fl6_dport;
	uh->len = htons(len);
	uh->check = 0;

	if (cork->gso_size) {
		err = udp_send_gso_prepare(skb, cork, datalen, udp_test_bit(NO_CHECK6_TX, sk));
		if (err < 0)
			return err;
		// A positive result means the buffer will be segmented, which needs the partial checksum
		// whatever ip_summed says; zero goes on as an ordinary datagram.
		if (err)
			goto csum_partial;
	}

	if (is_udplite) {
		csum = udplite_csum_outgoing(skb, uh, len);
	} else if (udp_test_bit(NO_CHECK6_TX, sk)) {
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
csum_partial:
		udp6_hwcsum_outgoing(skb, saddr, daddr, len);
		goto send;
	} else {
		csum = udp_skb_data_sum(skb);
	}

	uh->check = csum_ipv6_magic(saddr, daddr, len, fl6->flowi6_proto, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;

send:
	return udp_send_counted(sk, ip6_send_skb(skb), false);
}

// Turns the pieces on the write queue into one datagram and sends it. The socket lock must be
// held, as the queue and the cork are shared by all senders on the socket.
int udp_v6_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	int err = 0;

	if (up->pending == AF_INET)
		return udp_push_pending_frames(sk);

	struct inet_sock *inet = inet_sk(sk);
	// The flow is copied because building the datagram releases the cork it is stored in, while
	// the ports and addresses are needed afterwards for the header.
	struct flowi6 fl6 = inet->cork.fl.u.ip6;
	struct sk_buff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet->cork, &inet6_sk(sk)->cork);
	if (skb)
		err = udp_v6_send_skb(skb, &fl6, &inet->cork.base);
	// The cork ends whether or not the send worked, so a failure does not leave the socket stuck
	// in the pending state.
	up->len = 0;
	WRITE_ONCE(up->pending, 0);
	return err;
}

// Works out destination, options and route without the lock, then either builds and sends at once
// or appends to the corked datagram. While a cork is pending, the setup is skipped and the piece
// is added directly. Returns len on success, even when the datagram is still waiting on the queue.
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct ipv6_txoptions opt_space = {};
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct in6_addr *daddr, *final_p, final;
	struct ipv6_txoptions *opt = nullptr;
	struct ipv6_txoptions *opt_to_free = nullptr;
	struct ip6_flowlabel *flowlabel = nullptr;
	struct inet_cork_full cork;
	struct flowi6 *fl6 = &cork.fl.u.ip6;
	struct dst_entry *dst;
	struct ipcm6_cookie ipc6;
	int addr_len = msg->msg_namelen;
	bool connected = false;
	int ulen = len;
	const int corkreq = udp_test_bit(CORK, sk) || (msg->msg_flags & MSG_MORE);
	const int is_udplite = udp_is_udplite(sk);
	ip6_getfrag_t getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;
	int err;

	// Minus one marks a value the caller has not given; control messages may set it, and the
	// socket's defaults fill in what is left.
	ipc6.hlimit = -1;
	ipc6.tclass = -1;
	ipc6.dontfrag = -1;
	ipc6.opt = nullptr;
	ipc6.gso_size = READ_ONCE(up->gso_size);
	sockcm_init(&ipc6.sockc, sk);
	ipc6.sockc.mark = READ_ONCE(sk->sk_mark);

	if (sin6) {
		if (addr_len < (int)offsetof(struct sockaddr, sa_data))
			return -EINVAL;
		switch (sin6->sin6_family) {
		case AF_INET6:
			if (addr_len < SIN6_LEN_V1)
				return -EINVAL;
			daddr = &sin6->sin6_addr;
			// An unspecified destination on a socket bound to an IPv4-mapped address means IPv4
			// loopback, and being mapped now, it goes out through IPv4 below.
			if (ipv6_addr_any(daddr) && ipv6_addr_v4mapped(&np->saddr))
				ipv6_addr_set_v4mapped(htonl(0x7f000001), daddr);
			break;
		case AF_INET:
			goto do_udp_sendmsg;
		case AF_UNSPEC:
			msg->msg_name = sin6 = nullptr;
			msg->msg_namelen = addr_len = 0;
			daddr = nullptr;
			break;
		default:
			return -EINVAL;
		}
	} else if (!READ_ONCE(up->pending)) {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = (struct in6_addr *)sk->sk_v6_daddr;
	} else {
		// With a cork pending no destination is needed, since the first piece has fixed it.
		daddr = nullptr;
	}

	if (daddr && ipv6_addr_v4mapped(daddr))
		return udpv6_sendmsg_v4(sk, msg, len, daddr, sin6 ? sin6->sin6_port : inet->inet_dport);

	// Keeps ulen, an int, from overflowing when the 8 byte header is added.
	if (len > INT_MAX - sizeof(struct udphdr))
		return -EMSGSIZE;

	if (READ_ONCE(up->pending)) {
		if (READ_ONCE(up->pending) == AF_INET)
			return udp_sendmsg(sk, msg, len);
		/* Another piece of a corked datagram. */
		lock_sock(sk);
		// The first test was made without the lock, so the state is checked again under it. If the
		// cork has gone meanwhile, the call carries on as a fresh send.
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET6)) {
				release_sock(sk);
				return -EAFNOSUPPORT;
			}
			dst = nullptr;
			goto do_append_data;
		}
		release_sock(sk);
	}
	// Only the first piece counts the header: 100 bytes give 108, and a corked piece of 50 after
	// it adds just 50, for a total of 158.
	ulen += sizeof(struct udphdr);

	memset(fl6, 0, sizeof(*fl6));

	if (sin6) {
		if (sin6->sin6_port == 0)
			return -EINVAL;
		fl6->fl6_dport = sin6->sin6_port;
		daddr = &sin6->sin6_addr;

		if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) {
			fl6->flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK;
			if (fl6->flowlabel & IPV6_FLOWLABEL_MASK) {
				flowlabel = fl6_sock_lookup(sk, fl6->flowlabel);
				if (IS_ERR(flowlabel))
					return -EINVAL;
			}
		}

		/* The connected peer's own name keeps the connected route. */
		if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, (struct in6_addr *)sk->sk_v6_daddr))
			daddr = (struct in6_addr *)sk->sk_v6_daddr;

		// The short address form of 24 bytes ends before the scope id, so that field is read only
		// when the full structure was passed.
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    ipv6_addr_needs_scope(daddr))
			fl6->flowi6_oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		fl6->fl6_dport = inet->inet_dport;
		daddr = (struct in6_addr *)sk->sk_v6_daddr;
		fl6->flowlabel = np->flow_label;
		connected = true;
	}

	// The outgoing interface is chosen by precedence: the scope id, the bound device, then the
	// sticky packet info. Control messages may still change it, and the multicast or unicast
	// default is the last resort.
	if (!fl6->flowi6_oif)
		fl6->flowi6_oif = READ_ONCE(sk->sk_bound_dev_if);
	if (!fl6->flowi6_oif)
		fl6->flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
	fl6->flowi6_uid = sk->sk_uid;

	if (msg->msg_controllen) {
		opt = &opt_space;
		memset(opt, 0, sizeof(*opt));
		opt->tot_len = sizeof(*opt);
		ipc6.opt = opt;

		err = udp_cmsg_send(sk, msg, &ipc6.gso_size);
		if (err > 0) {
			err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, &ipc6);
			// Control messages may change the addresses or options, so the socket's cached route
			// can no longer be taken for granted.
			connected = false;
		}
		if (err < 0) {
			fl6_sock_release(flowlabel);
			return err;
		}
		if ((fl6->flowlabel & IPV6_FLOWLABEL_MASK) && !flowlabel) {
			flowlabel = fl6_sock_lookup(sk, fl6->flowlabel);
			if (IS_ERR(flowlabel))
				return -EINVAL;
		}
		if (!(opt->opt_nflen | opt->opt_flen))
			opt = nullptr;
	}
	if (!opt) {
		rcu_read_lock();
		opt = rcu_dereference(np->opt);
		// The options can be replaced at any moment, so a reference is taken under RCU, and one
		// whose count has already reached zero is left alone. opt_to_free remembers it, because
		// opt may soon point at the merged copy on the stack.
		if (opt && !refcount_inc_not_zero(&opt->refcnt))
			opt = nullptr;
		rcu_read_unlock();
		opt_to_free = opt;
	}
	if (flowlabel)
		opt = fl6_merge_options(&opt_space, flowlabel, opt);
	opt = __ipv6_fixup_options(&opt_space, opt);
	ipc6.opt = opt;

	fl6->flowi6_proto = sk->sk_protocol;
	fl6->flowi6_mark = ipc6.sockc.mark;
	memcpy(fl6->daddr, daddr, 16);
	if (ipv6_addr_any((struct in6_addr *)fl6->saddr) && !ipv6_addr_any(&np->saddr))
		memcpy(fl6->saddr, &np->saddr, 16);
	fl6->fl6_sport = inet->inet_sport;
	if (!connected) {
		/* The group's programs may send elsewhere, and from another
		 * source. */
		err = BPF_CGROUP_RUN_SA_PROG_T_CTX_LOCK(sk, (struct sockaddr *)sin6, &addr_len, CGROUP_UDP6_SENDMSG,
							fl6->saddr);
		dst = nullptr;
		if (err)
			goto out;
		if (sin6) {
			// The IPv4-mapped and zero port checks were made on the address the caller gave; the
			// programs may have rewritten it, so both are made again.
			if (ipv6_addr_v4mapped(&sin6->sin6_addr)) {
				err = -ENOTSUPP;
				goto out;
			}
			if (sin6->sin6_port == 0) {
				err = -EINVAL;
				goto out;
			}
			fl6->fl6_dport = sin6->sin6_port;
			memcpy(fl6->daddr, &sin6->sin6_addr, 16);
		}
	}

	// An unspecified destination means this host itself.
	if (ipv6_addr_any((struct in6_addr *)fl6->daddr))
		memcpy(fl6->daddr, &in6addr_loopback, 16);

	// With a routing header the flow goes to the first hop while final keeps the real destination,
	// so the route of the connected peer does not fit.
	final_p = fl6_update_dst(fl6, opt, &final);
	if (final_p)
		connected = false;

	if (!fl6->flowi6_oif && ipv6_addr_is_multicast((struct in6_addr *)fl6->daddr)) {
		fl6->flowi6_oif = READ_ONCE(np->mcast_oif);
		connected = false;
	} else if (!fl6->flowi6_oif) {
		fl6->flowi6_oif = READ_ONCE(np->ucast_oif);
	}

	security_sk_classify_flow(sk, &fl6->__fl_common);
	if (ipc6.tclass < 0)
		ipc6.tclass = np->tclass;
	// The traffic class sits above the 20 bit flow label: a class of 0x2e becomes 0x02e00000
	// before the label is merged in.
	fl6->flowlabel = htonl((u32)ipc6.tclass << 20) | fl6->flowlabel;

	dst = ip6_sk_dst_lookup_flow(sk, fl6, final_p, connected);
	if (IS_ERR(dst)) {
		err = PTR_ERR(dst);
		dst = nullptr;
		goto out;
	}

	if (ipc6.hlimit < 0) {
		if (ipv6_addr_is_multicast((struct in6_addr *)fl6->daddr))
			ipc6.hlimit = np->mcast_hops;
		else
			ipc6.hlimit = np->hop_limit;
		if (ipc6.hlimit < 0)
			ipc6.hlimit = ip6_dst_hoplimit(dst);
	}
	if (ipc6.dontfrag < 0)
		ipc6.dontfrag = inet_test_bit(INET_FLAGS_DONTFRAG, sk);

	if (msg->msg_flags & MSG_CONFIRM) {
		if ((msg->msg_flags & MSG_PROBE) && dst->ops->confirm_neigh)
			dst->ops->confirm_neigh(dst, fl6->daddr);
		// A probe without data has confirmed the neighbour and ends here without sending; with
		// data it goes on like any other send.
		if (!(msg->msg_flags & MSG_PROBE) || len)
			goto back_from_confirm;
		err = 0;
		goto out;
	}
back_from_confirm:

	if (!corkreq) {
		struct sk_buff *skb = ip6_make_skb(sk, getfrag, msg, ulen, sizeof(struct udphdr), &ipc6,
						   dst_rt6_info(dst), msg->msg_flags, &cork);
		/* The datagram's cork owns the route now. */
		dst = nullptr;
		// For a null buffer PTR_ERR gives 0, so the call ends as a success with nothing sent.
		err = PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp_v6_send_skb(skb, fl6, &cork.base);
		goto out;
	}

	lock_sock(sk);
	// The route was looked up without the lock, so a cork may have begun since; appending to it
	// would mix two datagrams.
	if (unlikely(up->pending)) {
		/* Another thread corked meanwhile. */
		release_sock(sk);
		if (net_ratelimit())
			pr_debug("udp cork app bug 2\n");
		err = -EINVAL;
		goto out;
	}
	WRITE_ONCE(up->pending, AF_INET6);

do_append_data:
	up->len += ulen;
	err = ip6_append_data(sk, getfrag, msg, ulen, sizeof(struct udphdr), &ipc6, fl6, dst_rt6_info(dst),
			      corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	// One failed piece discards the whole corked datagram, not just that piece. If nothing was
	// queued, the pending mark is cleared so the next send starts afresh.
	if (err)
		udp_v6_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_v6_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		WRITE_ONCE(up->pending, 0);

	// Positive values are queueing verdicts, not errors. They become -ENOBUFS only for a socket
	// that asked for errors, and congestion notice still counts as sent.
	if (err > 0)
		err = inet_test_bit(INET_FLAGS_RECVERR6, sk) && err != NET_XMIT_CN ? -ENOBUFS : 0;
	release_sock(sk);

// Shared exit after the route lookup or append: dst may be null here, and the option reference is
// freed after a grace period because lockless readers may still hold the pointer.
out:
	dst_release(dst);
	fl6_sock_release(flowlabel);
	if (opt_to_free && refcount_dec_and_test(&opt_to_free->refcnt))
		kfree_rcu(opt_to_free, rcu);
	if (!err)
		return len;
	/* Running out of buffers is counted, whoever reports it. */
	if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
		UDP6_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
	return err;

do_udp_sendmsg:
	if (ipv6_only_sock(sk))
		return -ENETUNREACH;
	return udp_sendmsg(sk, msg, len);
}

// Sends what a splice left waiting once its input has ended. A socket corked by option keeps its
// data, and both conditions are checked again under the lock.
void udpv6_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct udp_sock *up = udp_sk(sk);

	if (!READ_ONCE(up->pending) || udp_test_bit(CORK, sk))
		return;
	lock_sock(sk);
	if (up->pending && !udp_test_bit(CORK, sk))
		udp_v6_push_pending_frames(sk);
	release_sock(sk);
}

int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct sk_buff *skb;
	int off, ret;

	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	// A pending path MTU notice is delivered in place of data, if the socket asked for it.
	if (np->rxopt.bits.rxpmtu && READ_ONCE(np->rxpmtu))
		return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

	ret = udp_recv_copy(sk, msg, len, flags, &skb, &off);
	// Without a buffer there is nothing to describe or release, so the result goes back as it is.
	if (!skb)
		return ret;
	const bool is_v4 = skb->protocol == htons(ETH_P_IP);

	auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	if (sin6) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = udp_hdr(skb)->source;
		sin6->sin6_flowinfo = 0;
		// A dual-stack socket may receive IPv4 datagrams. Their sender is shown in mapped form,
		// and the control data further down follows the same distinction.
		if (is_v4) {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
			sin6->sin6_scope_id = 0;
		} else {
			sin6->sin6_addr = ipv6_hdr(skb)->saddr;
			sin6->sin6_scope_id =
				ipv6_addr_needs_scope(&sin6->sin6_addr) ? (u32)IP6CB(skb)->iif : 0;
		}
		*addr_len = sizeof(*sin6);
		BPF_CGROUP_RUN_SA_PROG_LOCK(sk, (struct sockaddr *)sin6, addr_len, CGROUP_UDP6_RECVMSG);
	}

	if (np->rxopt.all)
		ip6_datagram_recv_common_ctl(sk, msg, skb);
	if (is_v4) {
		// The mask covers every flag bit from 0 up to RECVFRAGSIZE, so IPv4 control data is built
		// when any of them is set.
		if (READ_ONCE(inet->inet_flags) & ((1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1))
			ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);
	} else if (np->rxopt.all) {
		ip6_datagram_recv_specific_ctl(sk, msg, skb);
	}

	// The negated length marks a peek, which leaves the datagram to be read again. This comes last
	// because the address and control data are read from the buffer.
	skb_consume_udp(sk, skb, (flags & MSG_PEEK) ? -ret : ret);
	return ret;
}

// Runs the group's connect programs before a connect takes effect. An IPv4 address goes to the
// IPv4 version unless the socket is IPv6 only, and the length is checked before each use of the
// address.
int udpv6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < (int)offsetof(struct sockaddr, sa_data))
		return -EINVAL;
	if (uaddr->sa_family == AF_INET) {
		if (ipv6_only_sock(sk))
			return -EAFNOSUPPORT;
		return udp_pre_connect(sk, uaddr, addr_len);
	}
	if (addr_len < SIN6_LEN_V1)
		return -EINVAL;
	return BPF_CGROUP_RUN_SA_PROG_LOCK(sk, uaddr, &addr_len, CGROUP_INET6_CONNECT);
}

} // extern "C"
