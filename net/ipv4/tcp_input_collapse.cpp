/* TCP receive memory: admitting a segment's memory, and when the receive
 * buffer overflows, rewriting queued data into compact buffers and then
 * giving up out-of-order data from the top.
 *
 * Collapsing keeps every byte: it copies a run of buffers into new ones
 * of at most one page's payload and frees the old ones, so only the
 * per-buffer overhead is given back. Pruning the out-of-order queue is
 * the one step that loses received data, which the peer then sends
 * again. Callers own the socket. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/mmzone.h>
#include <korvu/net_namespace.h>
#include <korvu/rbtree.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

/* The payload of a one-page buffer once its shared info is taken off. */
constexpr u32 COLLAPSE_UNIT = 3776;

inline u32 seg_seq(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->seq; }
inline u32 seg_end(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->end_seq; }
inline bool syn_or_fin(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN); }

inline bool rmem_over(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc) > READ_ONCE(sk->sk_rcvbuf); }

/* Two received buffers may share one: the same decryption state. */
inline bool can_collapse_rx(const struct sk_buff *to, const struct sk_buff *from)
{
	return to->decrypted == from->decrypted;
}

struct sk_buff *next_in(struct sk_buff *skb, struct sk_buff_head *list)
{
	if (list)
		return skb->next == (struct sk_buff *)list ? nullptr : skb->next;
	return skb_rb_next(skb);
}

/* Collapses each run of touching or overlapping buffers of the
 * out-of-order tree; lone small buffers are left while their total stays
 * under an eighth of the receive buffer. */
void tcp_collapse_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 sum_tiny = 0;
	struct sk_buff *skb = skb_rb_first(&tp->out_of_order_queue);

	while (skb) {
		struct sk_buff *head = skb;
		u32 start = seg_seq(skb), end = seg_end(skb);
		unsigned int count = 1;
		u32 range_truesize = skb->truesize;

		for (;;) {
			skb = skb_rb_next(skb);
			if (!skb || after(seg_seq(skb), end) || before(seg_end(skb), start))
				break;
			count++;
			range_truesize += skb->truesize;
			if (before(seg_seq(skb), start))
				start = seg_seq(skb);
			if (after(seg_end(skb), end))
				end = seg_end(skb);
		}
		if (count > 1 || end - start >= COLLAPSE_UNIT) {
			tcp_collapse(sk, nullptr, &tp->out_of_order_queue, head, skb, start, end);
		} else {
			sum_tiny += range_truesize;
			if (sum_tiny > (u32)(READ_ONCE(sk->sk_rcvbuf) >> 3))
				break;
		}
	}
	/* Collapsing may have replaced the rightmost buffer. */
	tp->ooo_last_skb = rb_entry_safe(rb_last(&tp->out_of_order_queue), struct sk_buff, rbnode);
}

/* Drops out-of-order buffers from the highest sequence down, an eighth of
 * the receive buffer at a time, until the memory fits; never one that
 * begins before in_skb, whose admission this is for. */
bool tcp_prune_ofo_queue(struct sock *sk, const struct sk_buff *in_skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool pruned = false;

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
		return false;

	int goal = READ_ONCE(sk->sk_rcvbuf) >> 3;
	struct rb_node *node = &tp->ooo_last_skb->rbnode;
	do {
		struct sk_buff *skb = rb_entry(node, struct sk_buff, rbnode);
		if (in_skb && after(seg_seq(in_skb), seg_seq(skb)))
			break;
		pruned = true;
		struct rb_node *prev = rb_prev(node);
		rb_erase(node, &tp->out_of_order_queue);
		goal -= (int)skb->truesize;
		tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE);
		tp->ooo_last_skb = rb_entry_safe(prev, struct sk_buff, rbnode);
		if (!prev || goal <= 0) {
			if (!rmem_over(sk) && !tcp_under_memory_pressure(sk))
				break;
			goal = READ_ONCE(sk->sk_rcvbuf) >> 3;
		}
		node = prev;
	} while (node);

	if (pruned) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_OFOPRUNED);
		/* The dropped ranges must not be reported as held. */
		if (tp->rx_opt.sack_ok) {
			tp->rx_opt.num_sacks = 0;
			tp->rx_opt.dsack = 0;
		}
	}
	return pruned;
}

/* Makes room for in_skb: grows the buffer when allowed, collapses both
 * queues, then prunes out-of-order data. 0 when the memory now fits. */
int tcp_prune_queue(struct sock *sk, const struct sk_buff *in_skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);

	NET_INC_STATS(net, KORVU_MIB_PRUNECALLED);

	if (rmem_over(sk)) {
		inet_csk(sk)->icsk_ack.quick = 0;
		int max_rmem = READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]);
		if (sk->sk_rcvbuf < max_rmem && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
		    (!sk->sk_prot->memory_allocated || sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0)))
			WRITE_ONCE(sk->sk_rcvbuf, min(atomic_read(&sk->sk_rmem_alloc), max_rmem));
		if (rmem_over(sk))
			tp->rcv_ssthresh = min(tp->window_clamp, 2U * tp->advmss);
	} else if (tcp_under_memory_pressure(sk)) {
		tcp_adjust_rcv_ssthresh(sk);
	}

	if (!rmem_over(sk))
		return 0;

	tcp_collapse_ofo_queue(sk);
	if (!skb_queue_empty(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, nullptr, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
			     tp->rcv_nxt);
	if (!rmem_over(sk))
		return 0;

	tcp_prune_ofo_queue(sk, in_skb);
	if (!rmem_over(sk))
		return 0;

	NET_INC_STATS(net, KORVU_MIB_RCVPRUNED);
	/* Header prediction would take segments past the full buffer. */
	tp->pred_flags = 0;
	return -1;
}

} // namespace

extern "C" {

int tcp_try_rmem_schedule(struct sock *sk, const struct sk_buff *skb, int size)
{
	if (rmem_over(sk) || !sk_rmem_schedule(sk, (struct sk_buff *)skb, size)) {
		if (tcp_prune_queue(sk, skb) < 0)
			return -1;
		while (!sk_rmem_schedule(sk, (struct sk_buff *)skb, size)) {
			if (!tcp_prune_ofo_queue(sk, skb))
				return -1;
		}
	}
	return 0;
}

struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list, struct rb_root *root)
{
	struct sk_buff *next = next_in(skb, list);

	if (list)
		__skb_unlink(skb, list);
	else
		rb_erase(&skb->rbnode, root);
	__kfree_skb(skb);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPRCVCOLLAPSED);
	return next;
}

void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct rb_root *root, struct sk_buff *head,
		  struct sk_buff *tail, u32 start, u32 end)
{
	struct sk_buff *skb = head, *n;
	struct sk_buff_head tmp;
	bool end_of_skbs;

	/* Find the first buffer worth rewriting; what holds nothing new
	 * goes at once. */
restart:
	for (end_of_skbs = true; skb && skb != tail; skb = n) {
		n = next_in(skb, list);

		if (!skb_frags_readable(skb)) {
			start = seg_end(skb);
			continue;
		}
		if (!before(start, seg_end(skb))) {
			skb = tcp_collapse_one(sk, skb, list, root);
			if (!skb)
				break;
			goto restart;
		}
		if (!syn_or_fin(skb) &&
		    ((u32)tcp_win_from_space(sk, skb->truesize) > skb->len || before(seg_seq(skb), start))) {
			end_of_skbs = false;
			break;
		}
		if (n && n != tail && skb_frags_readable(n) && can_collapse_rx(skb, n) && seg_end(skb) != seg_seq(n)) {
			end_of_skbs = false;
			break;
		}
		start = seg_end(skb);
	}
	if (end_of_skbs || syn_or_fin(skb) || !skb_frags_readable(skb))
		return;

	__skb_queue_head_init(&tmp);

	while (before(start, end)) {
		int copy = (int)min(COLLAPSE_UNIT, end - start);
		struct sk_buff *nskb = alloc_skb((unsigned int)copy, GFP_ATOMIC);
		if (!nskb)
			break;

		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		nskb->decrypted = skb->decrypted;
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		if (list)
			__skb_queue_before(list, skb, nskb);
		else
			__skb_queue_tail(&tmp, nskb);
		skb_set_owner_r(nskb, sk);

		while (copy > 0) {
			int offset = (int)(start - seg_seq(skb));
			int size = (int)(seg_end(skb) - start);

			BUG_ON(offset < 0);
			if (size > 0) {
				size = min(copy, size);
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size), size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			if (!before(start, seg_end(skb))) {
				skb = tcp_collapse_one(sk, skb, list, root);
				if (!skb || skb == tail || !can_collapse_rx(nskb, skb) || syn_or_fin(skb) ||
				    !skb_frags_readable(skb))
					goto end;
			}
		}
	}
end:
	skb_queue_walk_safe(&tmp, skb, n)
	{
		__skb_unlink(skb, &tmp);
		tcp_rbtree_insert(root, skb);
	}
}

/* Repair mode: data written into the receive queue as though the peer
 * had sent it, at rcv_nxt. A write over one page puts its page-aligned
 * part in fragments. */
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct sk_buff *skb;
	size_t data_len = 0;
	int err = -ENOMEM;
	bool fragstolen;

	if (size == 0)
		return 0;
	if (size > PAGE_SIZE) {
		const size_t npages = min_t(size_t, size >> PAGE_SHIFT, (size_t)MAX_SKB_FRAGS);

		data_len = npages << PAGE_SHIFT;
		size = data_len + (size & ~PAGE_MASK);
	}
	skb = alloc_skb_with_frags(size - data_len, data_len, PAGE_ALLOC_COSTLY_ORDER, &err, sk->sk_allocation);
	if (!skb)
		return err;
	skb_put(skb, (unsigned int)(size - data_len));
	skb->data_len = (unsigned int)data_len;
	skb->len = (unsigned int)size;
	if (tcp_try_rmem_schedule(sk, skb, (int)skb->truesize)) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPRCVQDROP);
		kfree_skb(skb);
		return -ENOMEM;
	}
	err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = tcp_sk(sk)->rcv_nxt;
	cb->end_seq = cb->seq + (u32)size;
	cb->ack_seq = tcp_sk(sk)->snd_una - 1;
	if (tcp_queue_rcv(sk, skb, &fragstolen))
		kfree_skb_partial(skb, fragstolen);
	return (int)size;
}

/* Equal start sequences go right, so a later insertion of the same
 * sequence sorts after the earlier one. */
void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*p) {
		parent = *p;
		struct sk_buff *skb1 = rb_entry(parent, struct sk_buff, rbnode);
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb1)->seq))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
}

} // extern "C"
