/* Transmit time-stamp reports and the socket error queue.
 *
 * A report is a packet on the sending socket's error queue: a clone of
 * the sent packet, or an empty packet when the socket asked for the time
 * only, with the time and the send's key in its extended-error record.
 * Protocol error reports and zero-copy notifications share the queue.
 * Queued packets are charged to the socket's receive memory; the queue is
 * protected by its own lock, taken with interrupts saved. */
#include <korvu/capability.h>
#include <korvu/errqueue.h>
#include <korvu/tcp.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace {

/* Data of the sent packet go back to the user only with the time alone,
 * when the setting allows it, or to an opener with raw network access. */
bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
	bool ret = false;

	if (tsonly)
		return true;
	if (READ_ONCE(sysctl_tstamp_allow_data))
		return true;

	Guard<rwlock_t, Read, Bh> guard(&sk->sk_callback_lock);
	if (sk->sk_socket && sk->sk_socket->file)
		ret = file_ns_capable(sk->sk_socket->file, &init_user_ns, CAP_NET_RAW);
	return ret;
}

bool is_icmp_err_skb(const struct sk_buff *skb)
{
	return skb && (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
		       SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}

} // namespace

extern "C" {

void sock_rmem_free(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	atomic_sub(skb->truesize, &sk->sk_rmem_alloc);
}

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned int)READ_ONCE(sk->sk_rcvbuf))
		return -ENOMEM;

	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rmem_free;
	atomic_add(skb->truesize, &sk->sk_rmem_alloc);

	/* Readers tell error-queue packets by their direction. */
	skb->pkt_type = PACKET_OUTGOING;
	/* The packet may outlive a borrowed route reference. */
	skb_dst_force(skb);

	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk_error_report(sk);
	return 0;
}

/* The reader's side; an ICMP report that follows becomes the socket's
 * pending error, and none left clears it. */
struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	struct sk_buff_head *q = &sk->sk_error_queue;
	struct sk_buff *skb, *skb_next = nullptr;
	bool icmp_next = false;
	unsigned long flags;

	if (skb_queue_empty_lockless(q))
		return nullptr;

	spin_lock_irqsave(&q->lock, flags);
	skb = __skb_dequeue(q);
	if (skb && (skb_next = skb_peek(q))) {
		icmp_next = is_icmp_err_skb(skb_next);
		if (icmp_next)
			sk->sk_err = (int)SKB_EXT_ERR(skb_next)->ee.ee_errno;
	}
	spin_unlock_irqrestore(&q->lock, flags);

	if (is_icmp_err_skb(skb) && !icmp_next)
		sk->sk_err = 0;
	if (skb_next)
		sk_error_report(sk);
	return skb;
}

/* Protocol error reports go; time stamps and zero-copy notifications,
 * which the user asked for otherwise, stay in order. */
void skb_errqueue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb, *next;
	struct sk_buff_head kill;
	unsigned long flags;

	__skb_queue_head_init(&kill);
	spin_lock_irqsave(&list->lock, flags);
	skb_queue_walk_safe(list, skb, next) {
		if (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ZEROCOPY ||
		    SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING)
			continue;
		__skb_unlink(skb, list);
		__skb_queue_tail(&kill, skb);
	}
	spin_unlock_irqrestore(&list->lock, flags);
	while ((skb = __skb_dequeue(&kill)))
		kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
}

void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype, bool opt_stats)
{
	struct sock_exterr_skb *serr;
	u32 iif;

	serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = (u32)tstype;
	serr->opt_stats = opt_stats;
	/* The network layer's record starts with the interface index. */
	iif = skb->dev ? (u32)skb->dev->ifindex : 0;
	memcpy(serr->header, &iif, sizeof(iif));
	if (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID) {
		serr->ee.ee_data = skb_shinfo(skb)->tskey;
		if (sk_is_tcp(sk))
			serr->ee.ee_data -= (u32)atomic_read(&sk->sk_tskey);
	}

	if (sock_queue_err_skb(sk, skb))
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps)
{
	struct sock *sk = skb->sk;

	if (!skb_may_tx_timestamp(sk, false))
		goto err;
	/* The socket may be on its way out: only a live one gets it. */
	if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
		*skb_hwtstamps(skb) = *hwtstamps;
		__skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND, false);
		sock_put(sk);
		return;
	}
err:
	kfree_skb(skb);
}

void __skb_tstamp_tx(struct sk_buff *orig_skb, const struct sk_buff *ack_skb, struct skb_shared_hwtstamps *hwtstamps,
		     struct sock *sk, int tstype)
{
	struct sk_buff *skb;
	bool tsonly, opt_stats = false;
	u32 tsflags;

	if (!sk)
		return;
	tsflags = READ_ONCE(sk->sk_tsflags);
	/* The device reports later, and the software time was not asked. */
	if (!hwtstamps && !(tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
	    skb_shinfo(orig_skb)->tx_flags & SKBTX_IN_PROGRESS)
		return;

	tsonly = tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
	if (!skb_may_tx_timestamp(sk, tsonly))
		return;

	if (tsonly) {
		/* A report without the packet's data may carry the
		 * connection's statistics instead. */
		if (sk_is_tcp(sk) && (tsflags & SOF_TIMESTAMPING_OPT_STATS)) {
			skb = tcp_get_timestamping_opt_stats(sk, orig_skb, ack_skb);
			opt_stats = true;
		} else {
			skb = alloc_skb(0, GFP_ATOMIC);
		}
		if (!skb)
			return;
		skb_shinfo(skb)->tx_flags |= skb_shinfo(orig_skb)->tx_flags & SKBTX_ANY_TSTAMP;
		skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
	} else {
		skb = skb_clone(orig_skb, GFP_ATOMIC);
		if (!skb)
			return;
		/* The user's pages must not be handed back as they are. */
		if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
			kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
			return;
		}
	}

	if (hwtstamps) {
		*skb_hwtstamps(skb) = *hwtstamps;
	} else {
		skb->tstamp = ktime_get_real();
		skb->tstamp_type = SKB_CLOCK_REALTIME;
	}

	__skb_complete_tx_timestamp(skb, sk, tstype, opt_stats);
}

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
	return __skb_tstamp_tx(orig_skb, nullptr, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}

} // extern "C"
