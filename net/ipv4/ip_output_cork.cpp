/* Datagram assembly: user data appended to a queue of buffers, each sized
 * to become exactly one IPv4 fragment (payload boundaries at multiples of
 * 8 after the header), then joined into one datagram with a frag list
 * and sent. A corked socket keeps the route, options and settings its
 * first piece fixed until it is pushed or flushed.
 *
 * The socket-queue forms run with the socket locked by the caller;
 * ip_make_skb works on a private queue and cork and needs no lock. Write
 * memory is tallied per call and charged with one atomic addition. */
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uio.h>

namespace {

/* Headers of a large first buffer go linear, the rest into pages. */
constexpr unsigned int LINEAR_LIMIT = 16064;

unsigned int route_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp)
{
	struct ip_options_rcu *opt;
	struct rtable *rt = *rtp;

	if (!rt)
		return -EFAULT;

	cork->fragsize = ip_sk_use_pmtu(sk) ? route_mtu(&rt->dst) : READ_ONCE(rt->dst.dev->mtu);
	if (cork->fragsize < IPV4_MIN_MTU)
		return -ENETUNREACH;

	opt = ipc->opt;
	if (opt) {
		if (!cork->opt) {
			cork->opt = (struct ip_options *)kmalloc(sizeof(struct ip_options) + 40, sk->sk_allocation);
			if (unlikely(!cork->opt))
				return -ENOBUFS;
		}
		memcpy(cork->opt, &opt->opt, sizeof(struct ip_options) + opt->opt.optlen);
		cork->flags |= IPCORK_OPT;
		cork->addr = ipc->addr;
	}

	cork->gso_size = ipc->gso_size;
	cork->dst = &rt->dst;
	/* The cork owns the route now. */
	*rtp = nullptr;

	cork->length = 0;
	cork->ttl = ipc->ttl;
	cork->tos = ipc->tos;
	cork->mark = ipc->sockc.mark;
	cork->priority = ipc->priority;
	cork->transmit_time = ipc->sockc.transmit_time;
	cork->tx_flags = 0;
	__sock_tx_timestamp(ipc->sockc.tsflags, &cork->tx_flags);
	if (sock_flag(sk, SOCK_WIFI_STATUS))
		cork->tx_flags |= SKBTX_WIFI_STATUS;
	return 0;
}

void ip_cork_release(struct inet_cork *cork)
{
	cork->flags &= ~IPCORK_OPT;
	kfree(cork->opt);
	cork->opt = nullptr;
	dst_release(cork->dst);
	cork->dst = nullptr;
}

int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
		     struct page_frag *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		     unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ubuf_info *uarg = nullptr;
	struct sk_buff *skb;
	struct ip_options *opt = cork->opt;
	int hh_len;
	int exthdrlen;
	int mtu;
	int copy;
	int err;
	int offset = 0;
	bool zc = false;
	unsigned int maxfraglen, fragheaderlen, maxnonfragsize;
	int csummode = CHECKSUM_NONE;
	struct rtable *rt = dst_rtable(cork->dst);
	bool paged, hold_tskey, extra_uref = false;
	unsigned int wmem_alloc_delta = 0;
	u32 tskey = 0;

	skb = skb_peek_tail(queue);

	exthdrlen = !skb ? rt->dst.header_len : 0;
	mtu = cork->gso_size ? IP_MAX_MTU : cork->fragsize;
	paged = !!cork->gso_size;

	hh_len = ll_reserved_space(rt->dst.dev);

	fragheaderlen = sizeof(struct iphdr) + (opt ? opt->optlen : 0);
	maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	maxnonfragsize = ip_sk_ignore_df(sk) ? IP_MAX_MTU : mtu;

	if (cork->length + length > (int)(maxnonfragsize - fragheaderlen)) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, mtu - (opt ? opt->optlen : 0));
		return -EMSGSIZE;
	}

	/* The device sums a single-buffer datagram itself when it can. Until
	 * IPsec offload: no device sums ESP, so room for a transform's header
	 * leaves the sum to software. */
	if (transhdrlen && length + fragheaderlen <= (unsigned int)mtu &&
	    (rt->dst.dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) &&
	    (!(flags & MSG_MORE) || cork->gso_size) && !exthdrlen)
		csummode = CHECKSUM_PARTIAL;

	err = ip_append_zerocopy_setup(sk, skb, from, getfrag, length, &flags, csummode, rt->dst.dev->features,
				       &uarg, &extra_uref, &paged, &zc);
	if (err)
		return err;

	cork->length += length;

	hold_tskey = (cork->tx_flags & SKBTX_ANY_TSTAMP) && (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID);
	if (hold_tskey)
		tskey = atomic_add_return(1, &sk->sk_tskey) - 1;

	if (!skb)
		goto alloc_new_skb;

	while (length > 0) {
		copy = mtu - skb->len;
		if (copy < length)
			copy = maxfraglen - skb->len;
		if (copy <= 0) {
			char *data;
			unsigned int datalen;
			unsigned int fraglen;
			unsigned int fraggap;
			unsigned int alloclen, alloc_extra;
			unsigned int pagedlen;
			struct sk_buff *skb_prev;
alloc_new_skb:
			skb_prev = skb;
			fraggap = skb_prev ? skb_prev->len - maxfraglen : 0;
			if (skb_prev && (int)skb_prev->len <= (int)maxfraglen)
				fraggap = 0;

			datalen = length + fraggap;
			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			fraglen = datalen + fragheaderlen;
			pagedlen = 0;

			alloc_extra = hh_len + 15;
			alloc_extra += exthdrlen;
			/* The last buffer carries the trailer of a transform. */
			if (datalen == length + fraggap)
				alloc_extra += rt->dst.trailer_len;

			if ((flags & MSG_MORE) && !(rt->dst.dev->features & NETIF_F_SG))
				alloclen = mtu;
			else if (!paged && (fraglen + alloc_extra < LINEAR_LIMIT || !(rt->dst.dev->features & NETIF_F_SG)))
				alloclen = fraglen;
			else {
				alloclen = fragheaderlen + transhdrlen;
				pagedlen = datalen - transhdrlen;
			}
			alloclen += alloc_extra;

			skb = ip_cork_alloc_skb(sk, alloclen, flags, transhdrlen != 0, wmem_alloc_delta, &err);
			if (!skb)
				goto error;

			skb->ip_summed = csummode;
			skb->csum = 0;
			skb_reserve(skb, hh_len);

			data = (char *)skb_put(skb, fraglen + exthdrlen - pagedlen);
			skb_set_network_header(skb, exthdrlen);
			skb->transport_header = (skb->network_header + fragheaderlen);
			data += fragheaderlen + exthdrlen;

			if (fraggap) {
				ip_cork_move_fraggap(skb, skb_prev, maxfraglen, data + transhdrlen, fraggap);
				data += fraggap;
			}

			copy = datalen - transhdrlen - fraggap - pagedlen;
			/* A splice supplies no linear bytes. */
			if (flags & MSG_SPLICE_PAGES)
				copy = 0;
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			} else if (copy < 0) {
				copy = 0;
			}

			offset += copy;
			length -= copy + transhdrlen;
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = CHECKSUM_NONE;

			ip_cork_queue_skb(sk, queue, skb, cork, &tskey, uarg, &extra_uref, flags, !skb_prev,
					  &wmem_alloc_delta);
			continue;
		}

		if (copy > length)
			copy = length;

		copy = ip_append_to_tail(sk, skb, pfrag, getfrag, from, offset, copy, flags, zc, rt->dst.dev->features,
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
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	ip_append_unwind(sk, cork, length, uarg, extra_uref, wmem_alloc_delta, hold_tskey);
	return err;
}

void __ip_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct sk_buff *skb;

	(void)sk;
	while ((skb = __skb_dequeue_tail(queue)) != nullptr)
		kfree_skb(skb);
	ip_cork_release(cork);
}

struct page_frag *task_page_frag(struct sock *sk)
{
	/* Until per-task page fragments: every socket uses its own. */
	return &sk->sk_frag;
}

} // namespace

extern "C" {

int ip_append_zerocopy_setup(struct sock *sk, struct sk_buff *skb, void *from, ip_getfrag_t getfrag, int length,
			     unsigned int *flags, int csummode, netdev_features_t features, struct ubuf_info **uarg,
			     bool *extra_uref, bool *paged, bool *zc)
{
	if ((*flags & MSG_ZEROCOPY) && length) {
		struct msghdr *msg = (struct msghdr *)from;

		if (getfrag == ip_generic_getfrag && msg->msg_ubuf) {
			if (skb_zcopy(skb) && msg->msg_ubuf != skb_zcopy(skb))
				return -EINVAL;
			/* The caller's completion record, which it keeps. */
			if ((features & NETIF_F_SG) && csummode == CHECKSUM_PARTIAL) {
				*paged = true;
				*zc = true;
				*uarg = msg->msg_ubuf;
			}
		} else if (sock_flag(sk, SOCK_ZEROCOPY)) {
			*uarg = msg_zerocopy_realloc(sk, length, skb_zcopy(skb));
			if (!*uarg)
				return -ENOBUFS;
			*extra_uref = !skb_zcopy(skb); /* only a new record */
			if ((features & NETIF_F_SG) && csummode == CHECKSUM_PARTIAL) {
				*paged = true;
				*zc = true;
			} else {
				uarg_to_msgzc(*uarg)->zerocopy = 0;
				skb_zcopy_set(skb, *uarg, extra_uref);
			}
		}
	} else if ((*flags & MSG_SPLICE_PAGES) && length) {
		if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
			return -EPERM;
		if ((features & NETIF_F_SG) && getfrag == ip_generic_getfrag)
			*paged = true;
		else
			*flags &= ~MSG_SPLICE_PAGES;
	}
	return 0;
}

int ip_append_to_tail(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag, void *from,
		      int offset, int copy, unsigned int flags, bool zc, netdev_features_t features,
		      unsigned int *wmem_alloc_delta)
{
	int err;

	if (!(features & NETIF_F_SG) && (int)skb_tailroom(skb) >= copy) {
		unsigned int off = skb->len;

		if (getfrag(from, (char *)skb_put(skb, copy), offset, copy, off, skb) < 0) {
			__skb_trim(skb, off);
			return -EFAULT;
		}
	} else if (flags & MSG_SPLICE_PAGES) {
		struct msghdr *msg = (struct msghdr *)from;

		if (WARN_ON_ONCE((size_t)copy > iov_iter_count(&msg->msg_iter)))
			return -EIO;
		err = skb_splice_from_iter(skb, &msg->msg_iter, copy, sk->sk_allocation);
		if (err < 0)
			return err;
		copy = err;
		if (!(flags & MSG_NO_SHARED_FRAGS))
			skb_shinfo(skb)->flags |= SKBFL_SHARED_FRAG;
		*wmem_alloc_delta += copy;
	} else if (!zc) {
		int i = skb_shinfo(skb)->nr_frags;

		if (!sk_page_frag_refill(sk, pfrag))
			return -ENOMEM;

		skb_zcopy_downgrade_managed(skb);
		if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
			if (i == MAX_SKB_FRAGS)
				return -EMSGSIZE;

			skb_fill_page_desc_noacc(skb, i, pfrag->page, pfrag->offset, 0);
			i++;
			get_page(pfrag->page);
		}
		if ((int)(pfrag->size - pfrag->offset) < copy)
			copy = pfrag->size - pfrag->offset;
		if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, skb->len,
			    skb) < 0)
			return -EFAULT;

		pfrag->offset += copy;
		skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
		skb->len += copy;
		skb->data_len += copy;
		skb->truesize += copy;
		*wmem_alloc_delta += copy;
	} else {
		err = __zerocopy_sg_from_iter((struct msghdr *)from, sk, skb, &((struct msghdr *)from)->msg_iter,
					      copy);
		if (err < 0)
			return err;
	}
	return copy;
}

struct sk_buff *ip_cork_alloc_skb(struct sock *sk, unsigned int alloclen, unsigned int flags, bool first,
				  unsigned int wmem_alloc_delta, int *err)
{
	if (first)
		return sock_alloc_send_skb(sk, alloclen, (flags & MSG_DONTWAIT), err);
	struct sk_buff *skb = nullptr;
	if (refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <= 2 * (unsigned int)sk->sk_sndbuf)
		skb = alloc_skb(alloclen, sk->sk_allocation);
	if (unlikely(!skb))
		*err = -ENOBUFS;
	return skb;
}

void ip_cork_queue_skb(struct sock *sk, struct sk_buff_head *queue, struct sk_buff *skb, struct inet_cork *cork,
		       u32 *tskey, struct ubuf_info *uarg, bool *extra_uref, unsigned int flags, bool first_buffer,
		       unsigned int *wmem_alloc_delta)
{
	/* Only the first buffer of the datagram carries the timestamp
	 * requests. */
	skb_shinfo(skb)->tx_flags = cork->tx_flags;
	cork->tx_flags = 0;
	skb_shinfo(skb)->tskey = *tskey;
	*tskey = 0;
	skb_zcopy_set(skb, uarg, extra_uref);

	if ((flags & MSG_CONFIRM) && first_buffer)
		skb->dst_pending_confirm = 1;

	if (!skb->destructor) {
		skb->destructor = sock_wfree;
		skb->sk = sk;
		*wmem_alloc_delta += skb->truesize;
	}
	__skb_queue_tail(queue, skb);
}

void ip_cork_move_fraggap(struct sk_buff *skb, struct sk_buff *prev, unsigned int maxfraglen, char *to,
			  unsigned int fraggap)
{
	skb->csum = skb_copy_and_csum_bits(prev, maxfraglen, (u8 *)to, fraggap);
	prev->csum = csum_sub(prev->csum, skb->csum);
	__pskb_trim(prev, maxfraglen);
}

void ip_append_unwind(struct sock *sk, struct inet_cork *cork, int length, struct ubuf_info *uarg, bool extra_uref,
		      unsigned int wmem_alloc_delta, bool hold_tskey)
{
	if (uarg)
		net_zcopy_put_abort(uarg, extra_uref);
	cork->length -= length;
	refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
	if (hold_tskey)
		atomic_dec(&sk->sk_tskey);
}

void ip_cork_chain_queue(struct sk_buff *head, struct sk_buff_head *queue)
{
	struct sk_buff **tail_skb = &(skb_shinfo(head)->frag_list);
	struct sk_buff *tmp_skb;

	/* Room left for extra headers is not part of the datagram. */
	if (head->data < skb_network_header(head))
		__skb_pull(head, skb_network_offset(head));
	while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
		__skb_pull(tmp_skb, skb_network_header_len(head));
		*tail_skb = tmp_skb;
		tail_skb = &(tmp_skb->next);
		head->len += tmp_skb->len;
		head->data_len += tmp_skb->len;
		head->truesize += tmp_skb->truesize;
		tmp_skb->destructor = nullptr;
		tmp_skb->sk = nullptr;
	}
}

void ip_cork_set_tstamp(struct sk_buff *skb, const struct sock *sk, u64 transmit_time)
{
	if (sk_is_tcp(sk)) {
		skb->tstamp = transmit_time;
		skb->tstamp_type = SKB_CLOCK_MONOTONIC;
	} else {
		switch (sk->sk_clockid) {
		case CLOCK_REALTIME:
			skb->tstamp = transmit_time;
			skb->tstamp_type = SKB_CLOCK_REALTIME;
			break;
		case CLOCK_MONOTONIC:
			skb->tstamp = transmit_time;
			skb->tstamp_type = SKB_CLOCK_MONOTONIC;
			break;
		case CLOCK_TAI:
			skb->tstamp = transmit_time;
			skb->tstamp_type = SKB_CLOCK_TAI;
			break;
		default:
			WARN_ON_ONCE(1);
			skb->tstamp = 0;
			skb->tstamp_type = SKB_CLOCK_REALTIME;
			break;
		}
	}
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;

	(void)offset;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		if (!copy_from_iter_full(to, len, &msg->msg_iter))
			return -EFAULT;
	} else {
		__wsum csum = 0;

		if (!csum_and_copy_from_iter_full(to, len, &csum, &msg->msg_iter))
			return -EFAULT;
		skb->csum = csum_block_add(skb->csum, csum, odd);
	}
	return 0;
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	int err;

	if (flags & MSG_PROBE)
		return 0;

	if (skb_queue_empty(&sk->sk_write_queue)) {
		err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
		if (err)
			return err;
	} else {
		transhdrlen = 0;
	}

	return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, task_page_frag(sk), getfrag, from,
				length, transhdrlen, flags);
}

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct sk_buff *skb;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ip_options *opt = nullptr;
	struct rtable *rt = dst_rtable(cork->dst);
	struct iphdr *iph;
	u8 pmtudisc;
	__be16 df = 0;
	__u8 ttl;

	skb = __skb_dequeue(queue);
	if (!skb)
		return nullptr;
	ip_cork_chain_queue(skb, queue);

	skb->ignore_df = ip_sk_ignore_df(sk);

	pmtudisc = READ_ONCE(inet->pmtudisc);
	if (pmtudisc == IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_PROBE ||
	    (skb->len <= route_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
		df = htons(IP_DF);

	if (cork->flags & IPCORK_OPT)
		opt = cork->opt;

	if (cork->ttl != 0)
		ttl = cork->ttl;
	else if (rt->rt_type == RTN_MULTICAST)
		ttl = READ_ONCE(inet->mc_ttl);
	else
		ttl = ip_select_ttl(sk, &rt->dst);

	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = (cork->tos != -1) ? cork->tos : READ_ONCE(inet->tos);
	iph->frag_off = df;
	iph->ttl = ttl;
	iph->protocol = sk->sk_protocol;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	ip_select_ident_segs(net, skb, sk, 1);

	if (opt) {
		iph->ihl += opt->optlen >> 2;
		ip_options_build(skb, opt, cork->addr, rt);
	}

	skb->priority = (cork->tos != -1) ? cork->priority : READ_ONCE(sk->sk_priority);
	skb->mark = cork->mark;
	ip_cork_set_tstamp(skb, sk, cork->transmit_time);

	/* The datagram takes the cork's route. */
	cork->dst = nullptr;
	skb_dst_set(skb, &rt->dst);

	/* A raw socket that builds no header left the ICMP header out of
	 * the head: its type is in the flow. */
	if (iph->protocol == IPPROTO_ICMP) {
		u8 icmp_type;

		if (sk->sk_type == SOCK_RAW && !inet_test_bit(INET_FLAGS_HDRINCL, sk))
			icmp_type = fl4->fl4_icmp_type;
		else
			icmp_type = ((struct icmphdr *)skb_transport_header(skb))->type;
		icmp_out_count(net, icmp_type);
	}

	ip_cork_release(cork);
	return skb;
}

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	int err = ip_local_out(net, skb->sk, skb);

	if (err) {
		if (err > 0)
			err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	}
	return err;
}

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);

	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}

void ip_flush_pending_frames(struct sock *sk)
{
	__ip_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, struct inet_cork *cork,
			    unsigned int flags)
{
	struct sk_buff_head queue;
	int err;

	if (flags & MSG_PROBE)
		return nullptr;

	__skb_queue_head_init(&queue);

	cork->flags = 0;
	cork->addr = 0;
	cork->opt = nullptr;
	err = ip_setup_cork(sk, cork, ipc, rtp);
	if (err)
		return (struct sk_buff *)ERR_PTR(err);

	err = __ip_append_data(sk, fl4, &queue, cork, task_page_frag(sk), getfrag, from, length, transhdrlen, flags);
	if (err) {
		__ip_flush_pending_frames(sk, &queue, cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip_make_skb(sk, fl4, &queue, cork);
}

} // extern "C"
