/* IPv6 datagram assembly: user data appended to a queue of buffers, each
 * sized to become exactly one fragment (the unfragmentable headers, room
 * for a fragment header, then a multiple of 8 payload bytes), then joined
 * into one packet with a frag list behind the extension headers and the
 * fixed header, and sent. A corked socket keeps the route, a private copy
 * of its options and the settings of its first piece until it is pushed
 * or flushed.
 *
 * The socket-queue forms run with the socket locked by the caller;
 * ip6_make_skb works on a private queue and cork and needs no lock.
 * Write memory is tallied per call and charged with one atomic addition. */
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>

namespace {

/* Headers of a large first buffer go linear, the rest into pages. */
constexpr unsigned int LINEAR_LIMIT = 16064;

struct inet6_dev *route_idev(const struct dst_entry *dst) { return dst_rt6_info(dst)->rt6i_idev; }

/* A copy of one header of an option set, or NULL for none. */
template <typename T> bool dup_header(T **to, const T *from, gfp_t gfp)
{
	*to = nullptr;
	if (!from)
		return true;
	*to = (T *)kmemdup(from, ipv6_optlen(from), gfp);
	return *to != nullptr;
}

/* The MTU and largest buffer of the next buffer: the first one leaves
 * room for what a transformation puts in front of it. */
void next_buffer_mtu(unsigned int *mtu, unsigned int *maxfraglen, unsigned int fragheaderlen,
		     const struct sk_buff *skb, const struct rt6_info *rt, unsigned int orig_mtu)
{
	*mtu = skb ? orig_mtu : orig_mtu - rt->dst.header_len;
	*maxfraglen = ((*mtu - fragheaderlen) & ~7U) + fragheaderlen - sizeof(struct frag_hdr);
}

/* The protocols whose oversized sends with fragmentation forbidden learn the
 * path MTU. */
bool reports_pmtu(const struct sock *sk)
{
	return sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == NEXTHDR_ICMP || sk->sk_protocol == IPPROTO_RAW;
}

} // namespace

extern "C" {

int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork, struct inet6_cork *v6_cork,
		   struct ipcm6_cookie *ipc6, struct rt6_info *rt)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt = ipc6->opt;

	/* The cork owns the route from here on, even after an error. */
	cork->base.dst = &rt->dst;

	if (opt) {
		if (WARN_ON(v6_cork->opt))
			return -EINVAL;
		auto *nopt = (struct ipv6_txoptions *)kzalloc(sizeof(*opt), sk->sk_allocation);
		if (unlikely(!nopt))
			return -ENOBUFS;
		v6_cork->opt = nopt;
		nopt->tot_len = sizeof(*opt);
		nopt->opt_flen = opt->opt_flen;
		nopt->opt_nflen = opt->opt_nflen;
		if (!dup_header(&nopt->dst0opt, opt->dst0opt, sk->sk_allocation) ||
		    !dup_header(&nopt->dst1opt, opt->dst1opt, sk->sk_allocation) ||
		    !dup_header(&nopt->hopopt, opt->hopopt, sk->sk_allocation) ||
		    !dup_header(&nopt->srcrt, opt->srcrt, sk->sk_allocation))
			return -ENOBUFS;
	}

	v6_cork->hop_limit = (u8)ipc6->hlimit;
	v6_cork->tclass = (u8)ipc6->tclass;
	v6_cork->dontfrag = ipc6->dontfrag > 0;

	unsigned int mtu = ip6_sk_use_pmtu(sk) ? dst_mtu(&rt->dst) : READ_ONCE(rt->dst.dev->mtu);
	const u32 frag_size = READ_ONCE(np->frag_size);
	if (frag_size && frag_size < mtu)
		mtu = frag_size;
	if (sk->sk_protocol == IPPROTO_UDP && mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;

	cork->base.fragsize = mtu;
	cork->base.gso_size = ipc6->gso_size;
	cork->base.tx_flags = 0;
	__sock_tx_timestamp(ipc6->sockc.tsflags, &cork->base.tx_flags);
	if (sock_flag(sk, SOCK_WIFI_STATUS))
		cork->base.tx_flags |= SKBTX_WIFI_STATUS;
	cork->base.mark = ipc6->sockc.mark;
	cork->base.length = 0;
	cork->base.transmit_time = ipc6->sockc.transmit_time;
	return 0;
}

void ip6_cork_release(struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	struct ipv6_txoptions *opt = v6_cork->opt;

	if (opt) {
		kfree(opt->dst0opt);
		kfree(opt->dst1opt);
		kfree(opt->hopopt);
		kfree(opt->srcrt);
		kfree(opt);
		v6_cork->opt = nullptr;
	}
	if (cork->base.dst) {
		dst_release(cork->base.dst);
		cork->base.dst = nullptr;
	}
}

int __ip6_append_data(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork_full,
		      struct inet6_cork *v6_cork, struct page_frag *pfrag, ip6_getfrag_t getfrag, void *from,
		      size_t length_arg, int transhdrlen, unsigned int flags)
{
	struct inet_cork *cork = &cork_full->base;
	struct flowi6 *fl6 = &cork_full->fl.u.ip6;
	struct rt6_info *rt = dst_rt6_info(cork->dst);
	struct net_device *dev = rt->dst.dev;
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct sk_buff *skb, *skb_prev = nullptr;
	struct ubuf_info *uarg = nullptr;
	unsigned int maxfraglen, fragheaderlen, mtu, orig_mtu, maxnonfragsize, headersize;
	unsigned int wmem_alloc_delta = 0;
	int exthdrlen = 0, dst_exthdrlen = 0, copy, err, offset = 0;
	int csummode = CHECKSUM_NONE;
	int length = (int)length_arg;
	bool zc = false, paged, extra_uref = false, hold_tskey;
	u32 tskey = 0;

	skb = skb_peek_tail(queue);
	if (!skb) {
		exthdrlen = opt ? opt->opt_flen : 0;
		dst_exthdrlen = rt->dst.header_len - rt->rt6i_nfheader_len;
	}

	paged = !!cork->gso_size;
	mtu = cork->gso_size ? IP6_MAX_MTU : cork->fragsize;
	orig_mtu = mtu;
	const int hh_len = ll_reserved_space(dev);

	fragheaderlen = sizeof(struct ipv6hdr) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
	headersize = sizeof(struct ipv6hdr) + (opt ? opt->opt_flen + opt->opt_nflen : 0) + rt->rt6i_nfheader_len;
	maxfraglen = 0;

	if (mtu <= fragheaderlen || ((mtu - fragheaderlen) & ~7U) + fragheaderlen <= sizeof(struct frag_hdr))
		goto emsgsize;
	maxfraglen = ((mtu - fragheaderlen) & ~7U) + fragheaderlen - sizeof(struct frag_hdr);

	/* The whole header chain must fit the first fragment. */
	if (headersize + transhdrlen > mtu)
		goto emsgsize;

	if ((u64)cork->length + length > mtu - headersize && v6_cork->dontfrag && reports_pmtu(sk)) {
		ipv6_local_rxpmtu(sk, fl6, mtu - headersize + sizeof(struct ipv6hdr));
		goto emsgsize;
	}

	maxnonfragsize = ip6_sk_ignore_df(sk) ? IP6_MAX_MTU : mtu;
	if ((u64)cork->length + length > maxnonfragsize - headersize) {
emsgsize:
		const int pmtu = (int)(mtu - headersize + sizeof(struct ipv6hdr));
		ipv6_local_error(sk, EMSGSIZE, fl6, pmtu > 0 ? pmtu : 0);
		return -EMSGSIZE;
	}

	/* The device sums a single-buffer UDP datagram without extension
	 * headers itself when it can. */
	if (transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == sizeof(struct ipv6hdr) &&
	    (unsigned int)length <= mtu - headersize && (!(flags & MSG_MORE) || cork->gso_size) &&
	    (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
		csummode = CHECKSUM_PARTIAL;

	err = ip_append_zerocopy_setup(sk, skb, from, getfrag, length, &flags, csummode, dev->features, &uarg,
				       &extra_uref, &paged, &zc);
	if (err)
		return err;

	hold_tskey = (cork->tx_flags & SKBTX_ANY_TSTAMP) && (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID);
	if (hold_tskey)
		tskey = atomic_add_return(1, &sk->sk_tskey) - 1;

	cork->length += length;
	if (!skb)
		goto alloc_new_skb;

	while (length > 0) {
		/* A datagram that fits the MTU stays one packet; else every
		 * buffer but the last ends at a fragment boundary. */
		copy = (int)(((unsigned int)cork->length <= mtu ? mtu : maxfraglen) - skb->len);
		if (copy < length)
			copy = (int)(maxfraglen - skb->len);

		if (copy <= 0) {
			char *data;
			unsigned int datalen, fraglen, fraggap, alloclen, alloc_extra, pagedlen;
alloc_new_skb:
			/* Bytes past the fragment boundary move to the new
			 * buffer. */
			fraggap = skb && skb->len > maxfraglen ? skb->len - maxfraglen : 0;
			if (!skb || !skb_prev)
				next_buffer_mtu(&mtu, &maxfraglen, fragheaderlen, skb, rt, orig_mtu);
			skb_prev = skb;

			datalen = length + fraggap;
			if (datalen > ((unsigned int)cork->length <= mtu ? mtu : maxfraglen) - fragheaderlen)
				datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
			fraglen = datalen + fragheaderlen;
			pagedlen = 0;

			alloc_extra = hh_len + dst_exthdrlen + rt->dst.trailer_len + sizeof(struct frag_hdr);
			if ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG))
				alloclen = mtu;
			else if (!paged && (fraglen + alloc_extra < LINEAR_LIMIT || !(dev->features & NETIF_F_SG)))
				alloclen = fraglen;
			else {
				alloclen = fragheaderlen + transhdrlen;
				pagedlen = datalen - transhdrlen;
			}
			alloclen += alloc_extra;

			/* The trailer space of a buffer that is not the last
			 * carries data. */
			if (datalen != (unsigned int)length + fraggap)
				datalen += rt->dst.trailer_len;
			fraglen = datalen + fragheaderlen;

			copy = (int)datalen - transhdrlen - (int)fraggap - (int)pagedlen;
			if (copy < 0 && !(flags & MSG_SPLICE_PAGES)) {
				err = -EINVAL;
				goto error;
			}

			skb = ip_cork_alloc_skb(sk, alloclen, flags, transhdrlen != 0, wmem_alloc_delta, &err);
			if (!skb)
				goto error;

			skb->protocol = htons(ETH_P_IPV6);
			skb->ip_summed = csummode;
			skb->csum = 0;
			/* Room for a fragment header in every buffer. */
			skb_reserve(skb, hh_len + sizeof(struct frag_hdr) + dst_exthdrlen);

			data = (char *)skb_put(skb, fraglen - pagedlen);
			skb_set_network_header(skb, exthdrlen);
			data += fragheaderlen;
			skb->transport_header = skb->network_header + fragheaderlen;
			if (fraggap) {
				ip_cork_move_fraggap(skb, skb_prev, maxfraglen, data + transhdrlen, fraggap);
				data += fraggap;
			}
			if (flags & MSG_SPLICE_PAGES)
				copy = 0;
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}

			offset += copy;
			length -= copy + transhdrlen;
			transhdrlen = 0;
			exthdrlen = 0;
			dst_exthdrlen = 0;
			csummode = CHECKSUM_NONE;

			ip_cork_queue_skb(sk, queue, skb, cork, &tskey, uarg, &extra_uref, flags, !skb_prev,
					  &wmem_alloc_delta);
			continue;
		}

		if (copy > length)
			copy = length;
		copy = ip_append_to_tail(sk, skb, pfrag, getfrag, from, offset, copy, flags, zc, dev->features,
					 &wmem_alloc_delta);
		if (copy < 0) {
			err = copy;
			goto error;
		}
		offset += copy;
		length -= copy;
	}

	if (wmem_alloc_delta)
		refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
	return 0;

error:
	IP6_INC_STATS(sock_net(sk), route_idev(&rt->dst), IPSTATS_MIB_OUTDISCARDS);
	ip_append_unwind(sk, cork, length, uarg, extra_uref, wmem_alloc_delta, hold_tskey);
	return err;
}

struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
			       struct inet6_cork *v6_cork)
{
	struct flowi6 *fl6 = &cork->fl.u.ip6;
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct rt6_info *rt = dst_rt6_info(cork->base.dst);
	struct net *net = sock_net(sk);
	struct in6_addr *final_dst = (struct in6_addr *)fl6->daddr;
	struct sk_buff *skb;
	u8 proto = fl6->flowi6_proto;

	skb = __skb_dequeue(queue);
	if (!skb) {
		ip6_cork_release(cork, v6_cork);
		return nullptr;
	}
	ip_cork_chain_queue(skb, queue);

	skb->ignore_df = ip6_sk_ignore_df(sk);
	__skb_pull(skb, skb_network_header_len(skb));
	if (opt && opt->opt_flen)
		proto = ipv6_push_frag_opts(skb, opt, proto);
	if (opt && opt->opt_nflen)
		proto = ipv6_push_nfrag_opts(skb, opt, proto, &final_dst, (struct in6_addr *)fl6->saddr);

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);

	ip6_flow_hdr(hdr, v6_cork->tclass,
		     ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, sk), fl6));
	hdr->hop_limit = v6_cork->hop_limit;
	hdr->nexthdr = proto;
	memcpy(&hdr->saddr, fl6->saddr, sizeof(hdr->saddr));
	hdr->daddr = *final_dst;

	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = cork->base.mark;
	ip_cork_set_tstamp(skb, sk, cork->base.transmit_time);

	/* The packet takes the cork's route. */
	cork->base.dst = nullptr;
	skb_dst_set(skb, &rt->dst);
	IP6_INC_STATS(net, route_idev(&rt->dst), IPSTATS_MIB_OUTREQUESTS);
	if (fl6->flowi6_proto == IPPROTO_ICMPV6) {
		/* The header is written by now: count the type it sends. */
		struct inet6_dev *idev = route_idev(&rt->dst);
		ICMP6MSGOUT_INC_STATS(net, idev, icmp6_hdr(skb)->icmp6_type);
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
	}

	ip6_cork_release(cork, v6_cork);
	return skb;
}

void __ip6_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
				struct inet6_cork *v6_cork)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue_tail(queue)) != nullptr) {
		if (skb_dst(skb))
			IP6_INC_STATS(sock_net(sk), route_idev(skb_dst(skb)), IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
	}
	ip6_cork_release(cork, v6_cork);
}

int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
		    struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (flags & MSG_PROBE)
		return 0;

	if (skb_queue_empty(&sk->sk_write_queue)) {
		/* The first piece opens the cork. */
		dst_hold(&rt->dst);
		int err = ip6_setup_cork(sk, &inet->cork, &np->cork, ipc6, rt);
		if (err)
			return err;
		inet->cork.fl.u.ip6 = *fl6;
		const int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
		length += exthdrlen;
		transhdrlen += exthdrlen;
	} else {
		transhdrlen = 0;
	}

	/* Until per-task page fragments: every socket uses its own. */
	return __ip6_append_data(sk, &sk->sk_write_queue, &inet->cork, &np->cork, &sk->sk_frag, getfrag, from,
				 length, transhdrlen, flags);
}

int ip6_send_skb(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	struct inet6_dev *idev = route_idev(skb_dst(skb));

	rcu_read_lock();
	int err = ip6_local_out(net, skb->sk, skb);
	if (err) {
		if (err > 0)
			err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
	}
	rcu_read_unlock();
	return err;
}

int ip6_push_pending_frames(struct sock *sk)
{
	struct sk_buff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);

	if (!skb)
		return 0;
	return ip6_send_skb(skb);
}

void ip6_flush_pending_frames(struct sock *sk)
{
	__ip6_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
}

struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
			     struct ipcm6_cookie *ipc6, struct rt6_info *rt, unsigned int flags,
			     struct inet_cork_full *cork)
{
	struct inet6_cork v6_cork = {};
	struct sk_buff_head queue;

	if (flags & MSG_PROBE) {
		dst_release(&rt->dst);
		return nullptr;
	}

	__skb_queue_head_init(&queue);
	cork->base.flags = 0;
	cork->base.addr = 0;
	cork->base.opt = nullptr;
	int err = ip6_setup_cork(sk, cork, &v6_cork, ipc6, rt);
	if (err) {
		ip6_cork_release(cork, &v6_cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	const int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;

	err = __ip6_append_data(sk, &queue, cork, &v6_cork, &sk->sk_frag, getfrag, from, length + exthdrlen,
				transhdrlen + exthdrlen, flags);
	if (err) {
		__ip6_flush_pending_frames(sk, &queue, cork, &v6_cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip6_make_skb(sk, &queue, cork, &v6_cork);
}

} // extern "C"
