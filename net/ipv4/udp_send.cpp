/* UDP send: one call makes one datagram, built and sent without the
 * socket lock unless the caller corks, in which case the pieces gather on
 * the write queue under the lock and leave together. The header and the
 * checksum (device, software, none, or UDP-Lite's partial one) are written
 * last, and a large buffer may leave as segments of a fixed size. */
#include <korvu/bpf-cgroup.h>
#include <korvu/errno.h>
#include <korvu/in.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/route.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>


extern "C" {

/* The sum of a datagram: its header, the head buffer's data and every
 * chained buffer's. */
__wsum udp_skb_data_sum(struct sk_buff *skb)
{
	__wsum csum = csum_partial(skb_transport_header(skb), sizeof(struct udphdr), skb->csum);
	struct sk_buff *frag;

	skb_walk_frags(skb, frag) csum = csum_add(csum, frag->csum);
	return csum;
}

__wsum udplite_csum_outgoing(struct sk_buff *skb, struct udphdr *uh, int len)
{
	struct sock *sk = skb->sk;
	int cscov = len;

	if (udp_test_bit(UDPLITE_SEND_CC, sk) && udp_sk(sk)->pcslen < len) {
		if (udp_sk(sk)->pcslen)
			cscov = udp_sk(sk)->pcslen;
		uh->len = htons(udp_sk(sk)->pcslen);
	}
	const int off = skb_transport_offset(skb);
	const int covered = skb->data_len == 0 && (int)skb->len - off < cscov ? (int)skb->len - off : cscov;

	skb->ip_summed = CHECKSUM_NONE;
	return skb_checksum(skb, off, covered, 0);
}

int udp_send_counted(struct sock *sk, int err, bool ipv4)
{
	const bool recverr = inet_test_bit(ipv4 ? INET_FLAGS_RECVERR : INET_FLAGS_RECVERR6, sk);

	if (!err)
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS, udp_is_udplite(sk), ipv4);
	else if (err == -ENOBUFS && !recverr) {
		/* The sender asked for no error reports: a full queue is
		 * counted, not returned. */
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, udp_is_udplite(sk), ipv4);
		err = 0;
	}
	return err;
}

int udp_send_gso_prepare(struct sk_buff *skb, struct inet_cork *cork, int datalen, bool nocheck)
{
	const int hlen = skb_network_header_len(skb) + sizeof(struct udphdr);
	int err = 0;

	if (hlen + min(datalen, (int)cork->gso_size) > (int)cork->fragsize)
		err = -EMSGSIZE;
	else if (datalen > (int)(cork->gso_size * UDP_MAX_SEGMENTS) || nocheck)
		err = -EINVAL;
	/* Until IPsec: no route carries a transform. Segmentation fills in
	 * each segment's checksum from a partial one: a datagram whose sum
	 * could not be left to the device (extension headers, a chain of
	 * buffers) cannot be cut. */
	else if (udp_is_udplite(skb->sk) || (datalen > cork->gso_size && skb->ip_summed != CHECKSUM_PARTIAL))
		err = -EIO;
	if (err) {
		kfree_skb(skb);
		return err;
	}
	if (datalen <= cork->gso_size)
		return 0;
	skb_shinfo(skb)->gso_size = cork->gso_size;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
	skb_shinfo(skb)->gso_segs = DIV_ROUND_UP(datalen, cork->gso_size);
	return 1;
}

void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	struct udphdr *uh = udp_hdr(skb);
	int offset = skb_transport_offset(skb);
	int len = skb->len - offset;
	int hlen = len;
	__wsum csum = 0;

	if (!skb_has_frag_list(skb)) {
		/* The device finishes what the pseudo-header starts. */
		skb->csum_start = skb_transport_header(skb) - skb->head;
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = ~csum_tcpudp_magic(src, dst, len, IPPROTO_UDP, 0);
		return;
	}
	struct sk_buff *frags;
	skb_walk_frags(skb, frags)
	{
		csum = csum_add(csum, frags->csum);
		hlen -= frags->len;
	}
	csum = skb_checksum(skb, offset, hlen, csum);
	skb->ip_summed = CHECKSUM_NONE;
	uh->check = csum_fold(csum_tcpudp_nofold(src, dst, len, IPPROTO_UDP, csum));
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
}

void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
	struct udphdr *uh = udp_hdr(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		uh->check = ~csum_tcpudp_magic(saddr, daddr, len, IPPROTO_UDP, 0);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		/* The inner checksum is the device's; the outer one is known
		 * from the sum of what lies between. */
		uh->check = 0;
		__wsum csum = skb_checksum(skb, skb_transport_offset(skb), skb_checksum_start_offset(skb) -
										   skb_transport_offset(skb), 0);
		csum = csum_add(csum, ~csum_unfold(*(__sum16 *)(skb_checksum_start(skb) + skb->csum_offset)));
		uh->check = csum_tcpudp_magic(saddr, daddr, len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = CSUM_MANGLED_0;
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = skb_transport_header(skb) - skb->head;
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = ~csum_tcpudp_magic(saddr, daddr, len, IPPROTO_UDP, 0);
	}
}

int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4, struct inet_cork *cork)
{
	struct sock *sk = skb->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct udphdr *uh;
	int err;
	int is_udplite = udp_is_udplite(sk);
	int offset = skb_transport_offset(skb);
	int len = skb->len - offset;
	int datalen = len - sizeof(*uh);
	__wsum csum = 0;

	uh = udp_hdr(skb);
	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = htons(len);
	uh->check = 0;

	if (cork->gso_size) {
		err = udp_send_gso_prepare(skb, cork, datalen, sk->sk_no_check_tx);
		if (err < 0)
			return err;
		if (err)
			goto csum_partial;
	}

	if (is_udplite) {
		csum = udplite_csum_outgoing(skb, uh, len);
	} else if (sk->sk_no_check_tx) {
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
csum_partial:
		udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
		goto send;
	} else {
		csum = udp_skb_data_sum(skb);
	}

	uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, sk->sk_protocol, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;

send:
	return udp_send_counted(sk, ip_send_skb(sock_net(sk), skb), true);
}

int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	struct sk_buff *skb;
	int err = 0;

	skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
	if (skb)
		err = udp_send_skb(skb, fl4, &inet->cork.base);
	up->len = 0;
	WRITE_ONCE(up->pending, 0);
	return err;
}

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	if (up->pending) {
		up->len = 0;
		WRITE_ONCE(up->pending, 0);
		ip_flush_pending_frames(sk);
	}
}

int udp_cmsg_send(struct sock *sk, struct msghdr *msg, u16 *gso_size)
{
	struct cmsghdr *cmsg;
	bool need_ip = false;

	(void)sk;
	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr))
		return 0;
	for_each_cmsghdr(cmsg, msg) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_UDP) {
			need_ip = true;
			continue;
		}
		if (cmsg->cmsg_type != UDP_SEGMENT || cmsg->cmsg_len != CMSG_LEN(sizeof(__u16)))
			return -EINVAL;
		*gso_size = *(__u16 *)CMSG_DATA(cmsg);
	}
	return need_ip;
}

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;

	(void)offset;
	(void)odd;
	(void)skb;
	return copy_from_iter_full(to, len, &msg->msg_iter) ? 0 : -EFAULT;
}

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;
	struct flowi4 fl4_stack;
	struct flowi4 *fl4;
	int ulen = len;
	struct ipcm_cookie ipc;
	struct rtable *rt = nullptr;
	int free = 0;
	int connected = 0;
	__be32 daddr, faddr, saddr;
	u8 tos, scope;
	__be16 dport;
	int err, is_udplite = udp_is_udplite(sk);
	int corkreq = udp_test_bit(CORK, sk) || (msg->msg_flags & MSG_MORE);
	ip_getfrag_t getfrag;
	struct ip_options_data opt_copy;
	int uc_index;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;
	fl4 = &inet->cork.fl.u.ip4;

	ipcm_init_sk(&ipc, inet);
	ipc.protocol = sk->sk_protocol;
	ipc.gso_size = READ_ONCE(up->gso_size);

	if (READ_ONCE(up->pending)) {
		/* Another piece of a corked datagram. */
		lock_sock(sk);
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET)) {
				release_sock(sk);
				return -EINVAL;
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += sizeof(struct udphdr);

	if (usin) {
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
		dport = inet->inet_dport;
		/* A connected send may use the socket's cached route. */
		connected = 1;
	}

	if (msg->msg_controllen) {
		err = udp_cmsg_send(sk, msg, &ipc.gso_size);
		if (err > 0) {
			err = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
			connected = 0;
		}
		if (unlikely(err < 0)) {
			kfree(ipc.opt);
			return err;
		}
		if (ipc.opt)
			free = 1;
	}
	ipcm_use_sock_options(&ipc, inet, &opt_copy);
	if (usin) {
		/* The group's programs may send elsewhere, and from another
		 * source. */
		int namelen = msg->msg_namelen;

		err = BPF_CGROUP_RUN_SA_PROG_T_CTX_LOCK(sk, (struct sockaddr *)usin, &namelen, CGROUP_UDP4_SENDMSG,
						  &ipc.addr);
		if (err)
			goto out_free;
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0) {
			err = -EINVAL;
			goto out_free;
		}
	}

	saddr = ipc.addr;
	ipc.addr = faddr = daddr;

	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out_free;
		}
		faddr = ipc.opt->opt.faddr;
		connected = 0;
	}
	tos = ipc.tos >= 0 ? (u8)ipc.tos : READ_ONCE(inet->tos);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute)) {
		scope = RT_SCOPE_LINK;
		connected = 0;
	} else {
		scope = RT_SCOPE_UNIVERSE;
	}

	uc_index = READ_ONCE(inet->uc_index);
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif || inet_dgram_is_l3_master(sock_net(sk), ipc.oif))
			ipc.oif = READ_ONCE(inet->mc_index);
		if (!saddr)
			saddr = READ_ONCE(inet->mc_addr);
		connected = 0;
	} else if (!ipc.oif) {
		ipc.oif = uc_index;
	} else if (ipv4_is_lbcast(daddr) && uc_index) {
		/* A limited broadcast through a master leaves by the unicast
		 * device enslaved to it. */
		rcu_read_lock();
		if (ipc.oif != uc_index && ipc.oif == l3mdev_master_upper_ifindex_by_index_rcu(sock_net(sk), uc_index))
			ipc.oif = uc_index;
		rcu_read_unlock();
	}

	if (connected)
		rt = (struct rtable *)sk_dst_check(sk, 0);

	if (!rt) {
		struct net *net = sock_net(sk);

		fl4 = &fl4_stack;
		inet_flow_init(fl4, sk, ipc.oif, ipc.sockc.mark, tos & IPTOS_RT_MASK, scope, sk->sk_protocol,
			       inet_sk_flowi_flags(sk), faddr, saddr);
		fl4->fl4_dport = dport;
		fl4->fl4_sport = inet->inet_sport;
		security_sk_classify_flow(sk, &fl4->__fl_common);
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt)) {
			err = PTR_ERR(rt);
			rt = nullptr;
			if (err == -ENETUNREACH)
				IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
			goto out;
		}
		err = -EACCES;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
			goto out;
		if (connected)
			sk_dst_set(sk, dst_clone(&rt->dst));
	}

	if (msg->msg_flags & MSG_CONFIRM)
		goto do_confirm;
back_from_confirm:

	saddr = fl4->saddr;
	if (!ipc.addr)
		daddr = ipc.addr = fl4->daddr;

	if (!corkreq) {
		struct inet_cork cork;
		struct sk_buff *skb;

		skb = ip_make_skb(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt, &cork,
				  msg->msg_flags);
		err = PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp_send_skb(skb, fl4, &cork);
		goto out;
	}

	lock_sock(sk);
	if (unlikely(up->pending)) {
		/* Another thread corked meanwhile. */
		release_sock(sk);
		if (net_ratelimit())
			pr_debug("UDP: socket already corked\n");
		err = -EINVAL;
		goto out;
	}
	fl4 = &inet->cork.fl.u.ip4;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	WRITE_ONCE(up->pending, AF_INET);

do_append_data:
	up->len += ulen;
	err = ip_append_data(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
			     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		WRITE_ONCE(up->pending, 0);
	release_sock(sk);

out:
	ip_rt_put(rt);
out_free:
	if (free)
		kfree(ipc.opt);
	if (!err)
		return len;
	/* Running out of buffers is counted, whoever reports it. */
	if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
		UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
	return err;

do_confirm:
	if (msg->msg_flags & MSG_PROBE)
		if (rt->dst.ops->confirm_neigh)
			rt->dst.ops->confirm_neigh(&rt->dst, &fl4->daddr);
	if (!(msg->msg_flags & MSG_PROBE) || len)
		goto back_from_confirm;
	err = 0;
	goto out;
}

void udp_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct udp_sock *up = udp_sk(sk);

	if (!READ_ONCE(up->pending) || udp_test_bit(CORK, sk))
		return;
	lock_sock(sk);
	if (up->pending && !udp_test_bit(CORK, sk))
		udp_push_pending_frames(sk);
	release_sock(sk);
}

} // extern "C"
