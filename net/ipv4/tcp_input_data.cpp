/* TCP data reception: in-sequence payload onto the receive queue,
 * out-of-order payload into a tree keyed by sequence number, the SACK and
 * D-SACK blocks the next ACK reports, the peer's FIN, and the wake-ups of
 * readers and writers.
 *
 * Data model: sk_receive_queue holds in-sequence buffers from copied_seq
 * to rcv_nxt (a buffer may begin below copied_seq; the reader skips what
 * it already took). out_of_order_queue holds disjoint-or-overlapping
 * buffers strictly above rcv_nxt, ordered by seq; ooo_last_skb is its
 * rightmost buffer, so arrivals at the right edge skip the tree walk.
 * selective_acks[0..num_sacks) are the ranges held above rcv_nxt, most
 * recently changed first; duplicate_sack[0] is valid while rx_opt.dsack.
 *
 * Everything here runs with the socket owned by the softirq or by the
 * lock holder; nothing takes a lock of its own. */
#include <korvu/memcontrol.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/siginfo.h>

namespace {

inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok; }

inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

	return win < 0 ? 0 : (u32)win;
}

/* Merges an out-of-order arrival into the buffer it follows; the merged
 * buffer counts both arrivals' segments. */
bool tcp_ooo_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	bool res = tcp_try_coalesce(sk, to, from, fragstolen);

	if (res) {
		u32 gso_segs = max(1U, (u32)skb_shinfo(to)->gso_segs) + max(1U, (u32)skb_shinfo(from)->gso_segs);
		skb_shinfo(to)->gso_segs = (unsigned short)min(gso_segs, 0xFFFFU);
	}
	return res;
}

/* Charges size bytes even beyond the limits: an in-sequence segment that
 * finds the receive queue empty is always taken. */
void charge_forced(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return;
	int delta = size - sk->sk_forward_alloc;
	if (delta <= 0)
		return;
	int amt = sk_mem_pages(delta);
	sk_forward_alloc_add(sk, amt << SK_MEM_QUANTUM_SHIFT);
	sk_memory_allocated_add(sk, amt);
	/* The release uncharges the memory group too: charge it alike. */
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_charge_skmem(sk->sk_memcg, (unsigned int)amt, GFP_ATOMIC | __GFP_NOFAIL);
}

inline u32 seg_seq(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->seq; }
inline u32 seg_end(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->end_seq; }

/* Widens a block by [seq, end_seq) when the two touch or overlap. */
bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
	if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
		return true;
	}
	return false;
}

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_is_sack(tp) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack)) {
		NET_INC_STATS(sock_net(sk),
			      before(seq, tp->rcv_nxt) ? KORVU_MIB_TCPDSACKOLDSENT : KORVU_MIB_TCPDSACKOFOSENT);
		tp->rx_opt.dsack = 1;
		tp->duplicate_sack[0].start_seq = seq;
		tp->duplicate_sack[0].end_seq = end_seq;
	}
}

/* After block 0 grew, the blocks behind it that it now reaches are
 * folded into it. */
void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int this_sack = 1;

	while (this_sack < tp->rx_opt.num_sacks) {
		struct tcp_sack_block *swalk = &tp->selective_acks[this_sack];
		if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
			tp->rx_opt.num_sacks--;
			for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
				tp->selective_acks[i] = tp->selective_acks[i + 1];
			continue;
		}
		this_sack++;
	}
}

/* Records a new out-of-order range: the block it extends, or a new one,
 * moves to the front. A change that would drop a range from a pending
 * compressed ACK sends that ACK first, so no range goes unreported. */
void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sack_block *sp = &tp->selective_acks[0];
	int cur_sacks = tp->rx_opt.num_sacks;

	if (!cur_sacks)
		goto new_sack;

	for (int this_sack = 0; this_sack < cur_sacks; this_sack++, sp++) {
		if (tcp_sack_extend(sp, seq, end_seq)) {
			if (this_sack >= 2)
				tcp_sack_compress_send_ack(sk);
			for (; this_sack > 0; this_sack--, sp--) {
				struct tcp_sack_block tmp = sp[0];
				sp[0] = sp[-1];
				sp[-1] = tmp;
			}
			if (cur_sacks > 1)
				tcp_sack_maybe_coalesce(tp);
			return;
		}
	}

	if (tp->rx_opt.num_sacks >= 2)
		tcp_sack_compress_send_ack(sk);

	if (tp->rx_opt.num_sacks >= 4) {
		tp->rx_opt.num_sacks--;
		cur_sacks--;
	}
	for (int i = cur_sacks; i > 0; i--)
		tp->selective_acks[i] = tp->selective_acks[i - 1];

new_sack:
	tp->selective_acks[0].start_seq = seq;
	tp->selective_acks[0].end_seq = end_seq;
	tp->rx_opt.num_sacks++;
}

/* Forgets the blocks rcv_nxt has passed. */
void tcp_sack_remove(struct tcp_sock *tp)
{
	int num_sacks = tp->rx_opt.num_sacks;

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		tp->rx_opt.num_sacks = 0;
		return;
	}
	int kept = 0;
	for (int i = 0; i < num_sacks; i++) {
		struct tcp_sack_block *sp = &tp->selective_acks[i];
		if (!before(tp->rcv_nxt, sp->start_seq)) {
			/* A block below rcv_nxt must lie wholly below it. */
			WARN_ON(before(tp->rcv_nxt, sp->end_seq));
			continue;
		}
		tp->selective_acks[kept++] = *sp;
	}
	tp->rx_opt.num_sacks = (u8)kept;
}

/* The buffers of the tree that became in sequence go onto the receive
 * queue; what the receive queue already holds is reported as D-SACK. */
void tcp_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	struct sk_buff *skb;
	struct rb_node *p = rb_first(&tp->out_of_order_queue);

	while (p) {
		skb = rb_entry(p, struct sk_buff, rbnode);
		if (after(seg_seq(skb), tp->rcv_nxt))
			break;

		if (before(seg_seq(skb), dsack_high))
			tcp_dsack_extend(sk, seg_seq(skb), before(seg_end(skb), dsack_high) ? seg_end(skb) : dsack_high);
		p = rb_next(p);
		rb_erase(&skb->rbnode, &tp->out_of_order_queue);

		if (unlikely(!after(seg_end(skb), tp->rcv_nxt))) {
			tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFO_DROP);
			continue;
		}

		bool fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
		bool fragstolen;
		int eaten = tcp_queue_rcv(sk, skb, &fragstolen);
		if (eaten)
			kfree_skb_partial(skb, fragstolen);
		if (fin) {
			tcp_fin(sk);
			/* tcp_fin emptied the tree. */
			break;
		}
	}
}

/* Queues a segment above rcv_nxt: merged into a neighbour, replacing
 * buffers it covers, or dropped when its data is all present already. */
void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct rb_node **p, *parent;
	struct sk_buff *skb1;
	u32 seq, end_seq;
	bool fragstolen;

	tcp_save_lrcv_flowlabel(sk, skb);
	if (tp->ecn_flags & TCP_ECN_OK)
		__tcp_ecn_check_ce(sk, skb);

	if (unlikely(tcp_try_rmem_schedule(sk, skb, (int)skb->truesize))) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPOFODROP);
		sk->sk_data_ready(sk);
		tcp_drop_reason(sk, skb, SKB_DROP_REASON_PROTO_MEM);
		return;
	}

	tcp_measure_rcv_mss(sk, skb);
	tp->pred_flags = 0;
	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;

	tp->rcv_ooopack += max(1U, (u32)skb_shinfo(skb)->gso_segs);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPOFOQUEUE);
	seq = seg_seq(skb);
	end_seq = seg_end(skb);

	p = &tp->out_of_order_queue.rb_node;
	if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		if (tcp_is_sack(tp)) {
			tp->rx_opt.num_sacks = 1;
			tp->selective_acks[0].start_seq = seq;
			tp->selective_acks[0].end_seq = end_seq;
		}
		rb_link_node(&skb->rbnode, nullptr, p);
		rb_insert_color(&skb->rbnode, &tp->out_of_order_queue);
		tp->ooo_last_skb = skb;
		goto end;
	}

	/* The common case: in sequence with the highest buffer held. */
	if (tcp_ooo_try_coalesce(sk, tp->ooo_last_skb, skb, &fragstolen)) {
coalesce_done:
		if (tcp_is_sack(tp))
			tcp_grow_window(sk, skb, true);
		kfree_skb_partial(skb, fragstolen);
		skb = nullptr;
		goto add_sack;
	}
	if (!before(seq, seg_end(tp->ooo_last_skb))) {
		parent = &tp->ooo_last_skb->rbnode;
		p = &parent->rb_right;
		goto insert;
	}

	parent = nullptr;
	while (*p) {
		parent = *p;
		skb1 = rb_entry(parent, struct sk_buff, rbnode);
		if (before(seq, seg_seq(skb1))) {
			p = &parent->rb_left;
			continue;
		}
		if (before(seq, seg_end(skb1))) {
			if (!after(end_seq, seg_end(skb1))) {
				/* Every byte of it is held already. */
				NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPOFOMERGE);
				tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFOMERGE);
				skb = nullptr;
				tcp_dsack_set(sk, seq, end_seq);
				goto add_sack;
			}
			if (after(seq, seg_seq(skb1))) {
				/* Partial overlap. */
				tcp_dsack_set(sk, seq, seg_end(skb1));
			} else {
				/* It covers skb1 wholly: take its place. */
				rb_replace_node(&skb1->rbnode, &skb->rbnode, &tp->out_of_order_queue);
				tcp_dsack_extend(sk, seg_seq(skb1), seg_end(skb1));
				NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPOFOMERGE);
				tcp_drop_reason(sk, skb1, SKB_DROP_REASON_TCP_OFOMERGE);
				goto merge_right;
			}
		} else if (tcp_ooo_try_coalesce(sk, skb1, skb, &fragstolen)) {
			goto coalesce_done;
		}
		p = &parent->rb_right;
	}
insert:
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, &tp->out_of_order_queue);

merge_right:
	/* Buffers the new one covers on its right go away. */
	while ((skb1 = skb_rb_next(skb)) != nullptr) {
		if (!after(end_seq, seg_seq(skb1)))
			break;
		if (before(end_seq, seg_end(skb1))) {
			tcp_dsack_extend(sk, seg_seq(skb1), end_seq);
			break;
		}
		rb_erase(&skb1->rbnode, &tp->out_of_order_queue);
		tcp_dsack_extend(sk, seg_seq(skb1), seg_end(skb1));
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPOFOMERGE);
		tcp_drop_reason(sk, skb1, SKB_DROP_REASON_TCP_OFOMERGE);
	}
	if (!skb1)
		tp->ooo_last_skb = skb;

add_sack:
	if (tcp_is_sack(tp))
		tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
	if (skb) {
		if (tcp_is_sack(tp))
			tcp_grow_window(sk, skb, false);
		skb_condense(skb);
		skb_set_owner_r(skb, sk);
	}
}

} // namespace

extern "C" {

void tcp_drop_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	atomic_add((int)max(1U, (u32)skb_shinfo(skb)->gso_segs), &sk->sk_drops);
	sk_skb_reason_drop(sk, skb, reason);
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->rx_opt.dsack)
		tcp_dsack_set(sk, seq, end_seq);
	else
		tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	int delta;

	*fragstolen = false;
	if (seg_seq(from) != seg_end(to))
		return false;
	if (to->decrypted != from->decrypted)
		return false;
	if (!skb_try_coalesce(to, from, fragstolen, &delta))
		return false;

	atomic_add(delta, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, delta);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPRCVCOALESCE);
	TCP_SKB_CB(to)->end_seq = seg_end(from);
	TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
	TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
	if (TCP_SKB_CB(from)->has_rxtstamp) {
		TCP_SKB_CB(to)->has_rxtstamp = true;
		to->tstamp = from->tstamp;
		skb_hwtstamps(to)->hwtstamp = skb_hwtstamps(from)->hwtstamp;
	}
	return true;
}

int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, bool *fragstolen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
	int eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;

	tp->bytes_received += seg_end(skb) - tp->rcv_nxt;
	WRITE_ONCE(tp->rcv_nxt, seg_end(skb));
	if (!eaten) {
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		skb_set_owner_r(skb, sk);
	}
	return eaten;
}

void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	enum skb_drop_reason reason;
	bool fragstolen;
	int eaten;

	/* Until Multipath TCP: no subflow exists, so no mapping is checked. */
	if (seg_seq(skb) == seg_end(skb)) {
		__kfree_skb(skb);
		return;
	}
	skb_dst_drop(skb);
	/* Until IPsec: buffers carry no security path to reset. */
	__skb_pull(skb, tcp_hdr(skb)->doff * 4U);

	reason = SKB_DROP_REASON_NOT_SPECIFIED;
	tp->rx_opt.dsack = 0;

	if (seg_seq(skb) == tp->rcv_nxt) {
		if (tcp_receive_window(tp) == 0) {
			/* A bare FIN costs nothing to accept and ends the
			 * peer's loop of FINs into a closed window. */
			if (!skb->len && (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
				goto queue_and_out;
			reason = SKB_DROP_REASON_TCP_ZEROWINDOW;
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPZEROWINDOWDROP);
			goto out_of_window;
		}
queue_and_out:
		if (tcp_try_rmem_schedule(sk, skb, (int)skb->truesize)) {
			inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOMEM | ICSK_ACK_NOW | ICSK_ACK_SCHED;
			sk->sk_data_ready(sk);
			if (skb_queue_len(&sk->sk_receive_queue) && skb->len) {
				reason = SKB_DROP_REASON_PROTO_MEM;
				NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPRCVQDROP);
				goto drop;
			}
			/* An empty queue always takes one segment, so the
			 * connection keeps moving. */
			charge_forced(sk, (int)skb->truesize);
		}

		eaten = tcp_queue_rcv(sk, skb, &fragstolen);
		if (skb->len)
			tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);

		if (!RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			/* A filled gap is acknowledged at once. */
			if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOW;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);

		tcp_fast_path_check(sk);

		if (eaten > 0)
			kfree_skb_partial(skb, fragstolen);
		if (!sock_flag(sk, SOCK_DEAD))
			tcp_data_ready(sk);
		return;
	}

	if (!after(seg_end(skb), tp->rcv_nxt)) {
		tcp_rcv_spurious_retrans(sk, skb);
		/* A retransmission of data held already: its ACK was lost. */
		reason = SKB_DROP_REASON_TCP_OLD_DATA;
		NET_INC_STATS(sock_net(sk), KORVU_MIB_DELAYEDACKLOST);
		tcp_dsack_set(sk, seg_seq(skb), seg_end(skb));

out_of_window:
		tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
		inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
drop:
		tcp_drop_reason(sk, skb, reason);
		return;
	}

	if (!before(seg_seq(skb), tp->rcv_nxt + tcp_receive_window(tp))) {
		reason = SKB_DROP_REASON_TCP_OVERWINDOW;
		goto out_of_window;
	}

	if (before(seg_seq(skb), tp->rcv_nxt)) {
		/* Partly old: the new part is queued, the old part reported. */
		tcp_dsack_set(sk, seg_seq(skb), tp->rcv_nxt);
		if (!tcp_receive_window(tp)) {
			reason = SKB_DROP_REASON_TCP_ZEROWINDOW;
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPZEROWINDOWDROP);
			goto out_of_window;
		}
		goto queue_and_out;
	}

	tcp_data_queue_ofo(sk, skb);
}

void tcp_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
	WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | RCV_SHUTDOWN);
	sock_set_flag(sk, SOCK_DONE);

	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		inet_csk(sk)->icsk_ack.pingpong = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
		/* A retransmitted FIN. */
		break;
	case TCP_LAST_ACK:
		break;
	case TCP_FIN_WAIT1:
		/* Both closed at once: acknowledge and wait for the ACK of this
		 * side's FIN. */
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
		break;
	}

	/* Nothing after a FIN can be data. */
	skb_rbtree_purge(&tp->out_of_order_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.dsack = 0;
		tp->rx_opt.num_sacks = 0;
	}

	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
		else
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

void tcp_data_ready(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int avail = (int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq));

	if (avail > 0) {
		int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
		if (avail >= READ_ONCE(sk->sk_rcvlowat) || tcp_under_memory_pressure(sk) ||
		    atomic_read(&sk->sk_rmem_alloc) > rcvbuf - (rcvbuf >> 3) ||
		    tcp_receive_window(tp) <= inet_csk(sk)->icsk_ack.rcv_mss) {
			sk->sk_data_ready(sk);
			return;
		}
	}
	if (sock_flag(sk, SOCK_DONE))
		sk->sk_data_ready(sk);
}

void tcp_check_space(struct sock *sk)
{
	/* Pairs with the barrier of a writer that set the no-space bit
	 * before looking at the free space once more. */
	smp_mb();
	if (!sk->sk_socket || !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
		return;

	struct tcp_sock *tp = tcp_sk(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		if (tcp_under_memory_pressure(sk)) {
			int unused = (int)sk->sk_reserved_mem - sk->sk_wmem_queued - atomic_read(&sk->sk_rmem_alloc);
			if (unused > 4608)
				WRITE_ONCE(sk->sk_sndbuf, unused);
		} else if ((!sk->sk_prot->memory_allocated || sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0)) &&
			   tp->packets_out < tcp_snd_cwnd(tp)) {
			tcp_sndbuf_expand(sk);
			tp->snd_cwnd_stamp = (u32)jiffies;
		}
	}
	sk->sk_write_space(sk);
	if (!test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
		tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

void tcp_done_with_error(struct sock *sk, int err)
{
	WRITE_ONCE(sk->sk_err, err);
	/* Poll reads sk_err after seeing the socket done: publish it first. */
	smp_wmb();
	tcp_write_queue_purge(sk);
	tcp_done(sk);
	if (!sock_flag(sk, SOCK_DEAD))
		sk_error_report(sk);
}

} // extern "C"
