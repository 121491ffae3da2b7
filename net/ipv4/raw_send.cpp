/* Sending on raw IPv4 sockets: either the kernel builds the IPv4 header in
 * front of the caller's payload (through the datagram assembler, under
 * the socket lock, since pending frames are per-socket), or the caller
 * hands over a whole datagram whose header is checked and completed here
 * and sent without the socket lock. Also the raw socket ioctls. */
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/icmp.h>
#include <korvu/in.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/l3mdev.h>
#include <korvu/mroute.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/printk.h>
#include <korvu/raw.h>
#include <korvu/route.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace {


void confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	if (dst->ops->confirm_neigh)
		dst->ops->confirm_neigh(dst, daddr);
}

/* ENOBUFS from below is a congestion sign only sockets that read their
 * error queue are told about. */
int mask_nobufs(struct sock *sk, int err)
{
	return err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk) ? 0 : err;
}

/* Sends the caller's complete datagram. *rtp passes to the packet once
 * one is built. */
int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg, size_t length, struct rtable **rtp,
		    unsigned int flags, const struct sockcm_cookie *sockc)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct rtable *rt = *rtp;
	struct net_device *dev = rt->dst.dev;
	struct sk_buff *skb;
	struct iphdr *iph;
	unsigned int iphlen;
	int err;

	if (length > dev->mtu) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct iphdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		return 0;

	unsigned int hlen = ll_reserved_space(dev);
	skb = sock_alloc_send_skb(sk, length + hlen + dev->needed_tailroom + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, hlen);
	skb->protocol = htons(ETH_P_IP);
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = sockc->mark;
	raw_set_delivery_time(skb, sockc->transmit_time, sk->sk_clockid);
	skb_dst_set(skb, &rt->dst);
	*rtp = nullptr;

	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	skb_put(skb, length);
	skb->ip_summed = CHECKSUM_NONE;
	__sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
	if (flags & MSG_CONFIRM)
		skb->dst_pending_confirm = 1;
	skb->transport_header = skb->network_header;

	err = -EFAULT;
	if (memcpy_from_msg(iph, msg, (int)length))
		goto error_free;

	iphlen = iph->ihl * 4;
	err = -EINVAL;
	if (iphlen > length || iphlen < sizeof(struct iphdr))
		goto error_free;

	if (!iph->saddr)
		iph->saddr = fl4->saddr;
	iph->check = 0;
	iph->tot_len = htons((u16)length);
	/* A datagram that may not be fragmented needs no identification. */
	if (!iph->id && !((iph->frag_off & htons(IP_DF)) && !skb->ignore_df))
		__ip_select_ident(net, iph, 1);
	iph->check = ip_fast_csum(iph, iph->ihl);
	skb->transport_header += iphlen;
	if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(struct icmphdr))
		icmp_out_count(net, ((struct icmphdr *)skb_transport_header(skb))->type);

	err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, dst_output);
	if (err > 0)
		err = net_xmit_errno(err);
	if (!err)
		return 0;
	goto error;

error_free:
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
error:
	IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	return mask_nobufs(sk, err);
}

/* For ICMP, the type and code go into the flow so that routing and
 * policy see them; the two bytes are kept for the copy routine. */
int raw_probe_proto_opt(struct raw_frag_vec *rfv, struct flowi4 *fl4)
{
	if (fl4->flowi4_proto != IPPROTO_ICMP)
		return 0;
	rfv->hlen = 2;
	if (memcpy_from_msg(rfv->hdr.c, rfv->msg, rfv->hlen))
		return -EFAULT;
	fl4->fl4_icmp_type = rfv->hdr.icmph.type;
	fl4->fl4_icmp_code = rfv->hdr.icmph.code;
	return 0;
}

} // namespace

extern "C" {

void raw_set_delivery_time(struct sk_buff *skb, u64 transmit_time, clockid_t clockid)
{
	skb->tstamp = transmit_time;
	switch (clockid) {
	case CLOCK_REALTIME:
		skb->tstamp_type = SKB_CLOCK_REALTIME;
		break;
	case CLOCK_MONOTONIC:
		skb->tstamp_type = SKB_CLOCK_MONOTONIC;
		break;
	case CLOCK_TAI:
		skb->tstamp_type = SKB_CLOCK_TAI;
		break;
	default:
		skb->tstamp = 0;
		skb->tstamp_type = SKB_CLOCK_REALTIME;
		break;
	}
}

int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *rfv = (struct raw_frag_vec *)from;

	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;

		memcpy(to, rfv->hdr.c + offset, copy);
		if (skb->ip_summed != CHECKSUM_PARTIAL)
			skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), odd);
		odd = 0;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ip_options_data opt_copy;
	struct raw_frag_vec rfv;
	struct ipcm_cookie ipc;
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	bool free_opt = false;
	__be32 daddr, saddr;
	int uc_index;
	u8 tos, scope;
	int err;
	/* Read once: the mode must not change between the checks and the send. */
	bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (msg->msg_namelen) {
		auto *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			pr_info_once("%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
			if (usin->sin_family)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}

	ipcm_init_sk(&ipc, inet);
	ipc.protocol = (u8)inet->inet_num;
	if (hdrincl)
		ipc.protocol = IPPROTO_RAW;

	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		if (err) {
			kfree(ipc.opt);
			return err;
		}
		if (ipc.opt)
			free_opt = true;
	}

	saddr = ipc.addr;
	ipc.addr = daddr;

	ipcm_use_sock_options(&ipc, inet, &opt_copy);

	if (ipc.opt) {
		err = -EINVAL;
		/* Options cannot be put into a header the caller built. */
		if (hdrincl)
			goto done;
		if (ipc.opt->opt.srr) {
			if (!daddr)
				goto done;
			daddr = ipc.opt->opt.faddr;
		}
	}

	tos = (u8)((ipc.tos != -1 ? ipc.tos : READ_ONCE(inet->tos)) & IPTOS_RT_MASK);
	scope = (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
		 (ipc.opt && ipc.opt->opt.is_strictroute))
			? RT_SCOPE_LINK
			: RT_SCOPE_UNIVERSE;

	uc_index = READ_ONCE(inet->uc_index);
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif || netif_index_is_l3_master(net, ipc.oif))
			ipc.oif = READ_ONCE(inet->mc_index);
		if (!saddr)
			saddr = READ_ONCE(inet->mc_addr);
	} else if (!ipc.oif) {
		ipc.oif = uc_index;
	} else if (ipv4_is_lbcast(daddr) && uc_index) {
		/* A socket bound to a layer-3 master may broadcast through
		 * the enslaved interface it asked for. */
		if (ipc.oif != uc_index && ipc.oif == l3mdev_master_ifindex_by_index(net, uc_index))
			ipc.oif = uc_index;
	}

	inet_flow_init(&fl4, sk, ipc.oif, ipc.sockc.mark, tos, scope, hdrincl ? ipc.protocol : sk->sk_protocol,
		       hdrincl ? FLOWI_FLAG_ANYSRC | FLOWI_FLAG_KNOWN_NH : inet_sk_flowi_flags(sk), daddr, saddr);

	if (!hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		err = raw_probe_proto_opt(&rfv, &fl4);
		if (err)
			goto done;
	}

	security_sk_classify_flow(sk, &fl4.__fl_common);
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = PTR_ERR(rt);
		rt = nullptr;
		goto done;
	}

	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;

	if (msg->msg_flags & MSG_CONFIRM) {
		if (msg->msg_flags & MSG_PROBE)
			confirm_neigh(&rt->dst, &fl4.daddr);
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto done;
		}
	}

	if (hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags, &ipc.sockc);
	} else {
		if (!ipc.addr)
			ipc.addr = fl4.daddr;
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt, msg->msg_flags);
		if (err)
			ip_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = mask_nobufs(sk, ip_push_pending_frames(sk, &fl4));
		release_sock(sk);
	}

done:
	if (free_opt)
		kfree(ipc.opt);
	ip_rt_put(rt);
	return err < 0 ? err : (int)len;
}

int raw_ioctl(struct sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	case SIOCINQ: {
		Guard<spinlock_t, Bh> guard(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		*karg = skb ? (int)skb->len : 0;
		return 0;
	}
	default:
		return ipmr_ioctl(sk, cmd, karg);
	}
}

int compat_raw_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCOUTQ:
	case SIOCINQ:
		return -ENOIOCTLCMD;
	default:
		return ipmr_compat_ioctl(sk, cmd, compat_ptr((compat_uptr_t)arg));
	}
}

} // extern "C"
