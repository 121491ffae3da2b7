/* TCP's transmit engine: which part of the write queue may leave now and
 * in what size (congestion and peer windows, Nagle and cork, TSO sizing
 * and deferral, pacing, the small-queue limit), and the small-queue
 * machinery around it: the transmit destructor, the per-processor
 * tasklet, the pacing timer and the owner's deferred work.
 *
 * Locking: tcp_write_xmit runs with the socket owned (a task holding the
 * lock, or soft-interrupt context with the spin lock and no owner).
 * tcp_wfree runs wherever the device frees a buffer and touches only
 * sk_wmem_alloc, sk_tsq_flags and this processor's list (interrupts off).
 * The tasklet and the pacing timer take the spin lock and leave the work
 * to the owner (a deferred bit, one socket reference) when a task holds
 * the socket. */
#include <korvu/bottom_half.h>
#include <korvu/hrtimer.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>

namespace {

/* The true size of a one-byte buffer: what is left below the stack once
 * everything but a tiny buffer was freed. */
constexpr unsigned int TCP_TINY_TRUESIZE = SKB_TRUESIZE(1);

struct tsq_tasklet {
	struct tasklet_struct tasklet;
	struct list_head head;
};

DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

u32 wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }

bool skb_is_queue_tail(const struct sock *sk, const struct sk_buff *skb)
{
	return skb_queue_is_last(&sk->sk_write_queue, skb);
}

bool urg_mode(const struct tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

/* A partial segment is held back while an earlier small one is still
 * unacknowledged (Minshall's rule). */
bool minshall_check(const struct tcp_sock *tp)
{
	return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

bool nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
	return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && minshall_check(tp)));
}

bool nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	if (urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		return true;
	return !nagle_check(skb->len < cur_mss, tp, nonagle);
}

/* Segments the congestion window lets go now: at least two bursts stay
 * in flight. */
unsigned int cwnd_test(const struct tcp_sock *tp)
{
	const u32 in_flight = tcp_packets_in_flight(tp);
	const u32 cwnd = tcp_snd_cwnd(tp);

	if (in_flight >= cwnd)
		return 0;
	const u32 halfcwnd = max(cwnd >> 1, 1U);
	return min(halfcwnd, cwnd - in_flight);
}

bool snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	if (skb->len > cur_mss)
		end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
	return !after(end_seq, wnd_end(tp));
}

int init_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	int tso_segs = tcp_skb_pcount(skb);

	if (!tso_segs || (tso_segs > 1 && (unsigned int)tcp_skb_mss(skb) != mss_now)) {
		tcp_set_skb_tso_segs(skb, mss_now);
		tso_segs = tcp_skb_pcount(skb);
	}
	return tso_segs;
}

/* Where a multi-segment buffer is cut: a whole burst, or what the peer's
 * window takes, rounded down to whole segments when Nagle would hold
 * back the partial rest. */
unsigned int mss_split_point(const struct sock *sk, const struct sk_buff *skb, unsigned int mss_now,
			     unsigned int max_segs, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 window = wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	u32 max_len = mss_now * max_segs;

	if (likely(max_len <= window && !skb_is_queue_tail(sk, skb)))
		return max_len;
	const u32 needed = min(skb->len, window);
	if (max_len <= needed)
		return max_len;
	const u32 partial = needed % mss_now;
	if (nagle_check(partial != 0, tp, nonagle))
		return needed - partial;
	return needed;
}

/* Moves up to `missing` bytes of the following buffer into skb, so a
 * burst of small writes leaves as one buffer. */
void grow_skb(struct sock *sk, struct sk_buff *skb, int amount)
{
	struct sk_buff *next_skb = skb->next;

	if (skb_is_queue_tail(sk, skb) || amount <= 0)
		return;
	if (!tcp_skb_can_collapse(skb, next_skb))
		return;
	const int nlen = min((int)next_skb->len, amount);
	if (!nlen || !skb_shift(skb, next_skb, nlen))
		return;
	TCP_SKB_CB(skb)->end_seq += (u32)nlen;
	TCP_SKB_CB(next_skb)->seq += (u32)nlen;
	if (!next_skb->len) {
		TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
		TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
		TCP_SKB_CB(skb)->eor = TCP_SKB_CB(next_skb)->eor;
		tcp_skb_collapse_tstamp(skb, next_skb);
		__skb_unlink(next_skb, &sk->sk_write_queue);
		/* The time-sorted link shares its words with the destructor. */
		INIT_LIST_HEAD(&next_skb->tcp_tsorted_anchor);
		memset(&next_skb->tcp_tsorted_anchor, 0, sizeof(next_skb->tcp_tsorted_anchor));
		sk_wmem_queued_add(sk, -(int)next_skb->truesize);
		sk_mem_uncharge(sk, (int)next_skb->truesize);
		__kfree_skb(next_skb);
	}
	tcp_set_skb_tso_segs(skb, tcp_skb_mss(skb) ? (unsigned int)tcp_skb_mss(skb) : skb->len);
}

/* A multi-segment buffer waits briefly for more window when sending now
 * would leave a small burst: never in recovery, never longer than about
 * a millisecond or half a round trip. */
bool tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited, bool *is_rwnd_limited,
		      u32 max_segs)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (icsk->icsk_ca_state >= TCP_CA_Recovery)
		return false;
	if ((s64)(tp->tcp_clock_cache - tp->tcp_wstamp_ns) > NSEC_PER_MSEC)
		return false;

	const u32 in_flight = tcp_packets_in_flight(tp);
	const u32 send_win = wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	const u32 cong_win = (tcp_snd_cwnd(tp) - in_flight) * tp->mss_cache;
	const u32 limit = min(send_win, cong_win);

	if (limit >= max_segs * tp->mss_cache)
		return false;
	if (!skb_is_queue_tail(sk, skb) && limit >= skb->len)
		return false;
	const int win_divisor = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tso_win_divisor);
	if (win_divisor) {
		u32 chunk = min(tp->snd_wnd, tcp_snd_cwnd(tp) * tp->mss_cache);
		chunk /= (u32)win_divisor;
		if (limit >= chunk)
			return false;
	} else if (limit > 3 * tp->mss_cache) {
		return false;
	}

	const struct sk_buff *head = tcp_rtx_queue_head(sk);
	if (!head)
		return false;
	/* Defer only while the head's ACK is due within half a round trip
	 * (at most 1 ms). */
	const u64 srtt_ns = (u64)tp->srtt_us * 125;
	const s64 delta = (s64)(head->skb_mstamp_ns + srtt_ns - tp->tcp_clock_cache);
	if (delta > (s64)min(srtt_ns / 2, (u64)NSEC_PER_MSEC))
		return false;

	if (cong_win < send_win) {
		if (cong_win <= skb->len) {
			*is_cwnd_limited = true;
			return true;
		}
	} else {
		if (send_win <= skb->len) {
			*is_rwnd_limited = true;
			return true;
		}
	}
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) || TCP_SKB_CB(skb)->eor)
		return false;
	return true;
}

/* An application-limited sender's window decays after an idle RTO. */
void cwnd_application_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
	    !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		const u32 init_win = tcp_init_cwnd(tp, rcu_dereference_protected(sk->sk_dst_cache, true));
		const u32 win_used = max(tp->snd_cwnd_used, init_win);
		if (win_used < tcp_snd_cwnd(tp)) {
			tp->snd_ssthresh = tcp_current_ssthresh(sk);
			tcp_snd_cwnd_set(tp, (tcp_snd_cwnd(tp) + win_used) >> 1);
		}
		tp->snd_cwnd_used = 0;
	}
	tp->snd_cwnd_stamp = (u32)jiffies;
}

void cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	struct tcp_sock *tp = tcp_sk(sk);

	/* Remember whether the window was the limit during this round. */
	if (!before(tp->snd_una, tp->cwnd_usage_seq) || is_cwnd_limited ||
	    (!tp->is_cwnd_limited && tp->packets_out > tp->max_packets_out)) {
		tp->is_cwnd_limited = is_cwnd_limited;
		tp->max_packets_out = tp->packets_out;
		tp->cwnd_usage_seq = tp->snd_nxt;
	}

	if (tcp_is_cwnd_limited(sk)) {
		tp->snd_cwnd_used = 0;
		tp->snd_cwnd_stamp = (u32)jiffies;
	} else {
		if (tp->packets_out > tp->snd_cwnd_used)
			tp->snd_cwnd_used = tp->packets_out;
		if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) &&
		    (s32)((u32)jiffies - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto &&
		    !(ca_ops && ca_ops->cong_control))
			cwnd_application_limited(sk);

		/* Nothing left to send and the writer waits for buffer
		 * space: the send buffer is the limit. */
		if (tcp_write_queue_empty(sk) && sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags) &&
		    (1 << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT)))
			tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
	}
}

void tsq_write(struct sock *sk)
{
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_FIN_WAIT1) |
				   TCPF_STATE(TCP_CLOSE_WAIT) | TCPF_STATE(TCP_LAST_ACK) |
				   TCPF_STATE(TCP_CLOSING))) {
		struct tcp_sock *tp = tcp_sk(sk);

		if (tp->lost_out > tp->retrans_out && tcp_snd_cwnd(tp) > tcp_packets_in_flight(tp)) {
			tcp_mstamp_refresh(tp);
			tcp_xmit_retransmit_queue(sk);
		}
		tcp_write_xmit(sk, tcp_current_mss(sk), tp->nonagle, 0, GFP_ATOMIC);
	}
}

void tasklet_func(struct tasklet_struct *t)
{
	struct tsq_tasklet *tsq = container_of(t, struct tsq_tasklet, tasklet);
	LIST_HEAD(list);
	unsigned long flags;

	local_irq_save(flags);
	list_splice_init(&tsq->head, &list);
	local_irq_restore(flags);

	struct list_head *q, *n;
	list_for_each_safe(q, n, &list) {
		struct tcp_sock *tp = list_entry(q, struct tcp_sock, tsq_node);
		list_del(&tp->tsq_node);
		struct sock *sk = (struct sock *)tp;
		smp_mb();
		clear_bit(TSQ_QUEUED, &sk->sk_tsq_flags);
		tcp_tsq_handler(sk);
		sk_free(sk);
	}
}

/* One step of the send loop for the head buffer: true when it left. */
bool xmit_one(struct sock *sk, struct sk_buff *skb, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp,
	      u32 max_segs, bool *is_cwnd_limited, bool *is_rwnd_limited)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_pacing_check(sk))
		return false;

	unsigned int cwnd_quota = cwnd_test(tp);
	if (!cwnd_quota) {
		/* A loss probe goes even with the window full. */
		if (push_one != 2)
			return false;
		cwnd_quota = 1;
	}
	cwnd_quota = min(cwnd_quota, max_segs);
	grow_skb(sk, skb, (int)(cwnd_quota * mss_now) - (int)skb->len);

	const int tso_segs = init_tso_segs(skb, mss_now);
	if (unlikely(!snd_wnd_test(tp, skb, mss_now))) {
		*is_rwnd_limited = true;
		return false;
	}

	if (tso_segs == 1) {
		/* Only the queue's last buffer can be a partial segment
		 * that Nagle or cork holds back. */
		if (unlikely(!nagle_test(tp, skb, mss_now, skb_is_queue_tail(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
			return false;
	} else if (!push_one && tso_should_defer(sk, skb, is_cwnd_limited, is_rwnd_limited, max_segs)) {
		return false;
	}

	unsigned int limit = mss_now;
	if (tso_segs > 1 && !urg_mode(tp))
		limit = mss_split_point(sk, skb, mss_now, cwnd_quota, nonagle);
	if (skb->len > limit && unlikely(tcp_fragment(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, limit, mss_now, gfp)))
		return false;

	if (tcp_small_queue_check(sk, skb, 0))
		return false;
	/* A writer may still be filling an empty buffer. */
	if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq)
		return false;
	return !tcp_transmit_skb(sk, skb, 1, gfp);
}

} // namespace

bool tcp_pacing_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->sk_pacing_status != SK_PACING_NEEDED || tp->tcp_wstamp_ns <= tp->tcp_clock_cache)
		return false;
	/* Not yet: the pacing timer sends it, holding a socket reference
	 * until it runs. */
	if (!hrtimer_is_queued(&tp->pacing_timer)) {
		hrtimer_start(&tp->pacing_timer, ns_to_ktime(tp->tcp_wstamp_ns), HRTIMER_MODE_ABS_PINNED_SOFT);
		sock_hold(sk);
	}
	return true;
}

extern "C" {

void tcp_mstamp_refresh(struct tcp_sock *tp)
{
	const u64 val = ktime_get_ns();

	tp->tcp_clock_cache = val;
	tp->tcp_mstamp = val / NSEC_PER_USEC;
}

bool tcp_skb_can_collapse(const struct sk_buff *to, const struct sk_buff *from)
{
	/* Until Multipath TCP: no buffer carries extension data. */
	return !TCP_SKB_CB(to)->eor && skb_zcopy_pure(to) == skb_zcopy_pure(from) &&
	       skb_frags_readable(to) == skb_frags_readable(from);
}

u32 tcp_tso_segs(struct sock *sk, unsigned int mss_now)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	const struct net *net = sock_net(sk);
	u32 min_tso = ca_ops && ca_ops->min_tso_segs ? ca_ops->min_tso_segs(sk)
						     : (u32)READ_ONCE(net->ipv4.sysctl_tcp_min_tso_segs);

	/* One pacing quantum, plus a share of the largest burst that
	 * shrinks as the path's round trip grows. */
	unsigned long bytes = READ_ONCE(sk->sk_pacing_rate) >> READ_ONCE(sk->sk_pacing_shift);
	const u32 r = tcp_min_rtt(tcp_sk(sk)) >> READ_ONCE(net->ipv4.sysctl_tcp_tso_rtt_log);
	if (r < BITS_PER_TYPE(sk->sk_gso_max_size))
		bytes += sk->sk_gso_max_size >> r;
	bytes = min(bytes, (unsigned long)sk->sk_gso_max_size);
	const u32 segs = max((u32)(bytes / mss_now), min_tso);
	return min(segs, (u32)sk->sk_gso_max_segs);
}

bool tcp_small_queue_check(struct sock *sk, const struct sk_buff *skb, unsigned int factor)
{
	unsigned long limit = max(2UL * skb->truesize, READ_ONCE(sk->sk_pacing_rate) >> READ_ONCE(sk->sk_pacing_shift));

	if (sk->sk_pacing_status == SK_PACING_NONE)
		limit = min(limit, (unsigned long)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_limit_output_bytes));
	limit <<= factor;
	if (READ_ONCE(tcp_tx_delay_enabled) && tcp_sk(sk)->tcp_tx_delay)
		limit += (unsigned long)(((u64)READ_ONCE(sk->sk_pacing_rate) * tcp_sk(sk)->tcp_tx_delay) >> 19);

	if ((unsigned long)refcount_read(&sk->sk_wmem_alloc) > limit) {
		/* Alone in the retransmission queue, a buffer always goes:
		 * an idle flow is never stalled by its own last segment. */
		const struct sk_buff *head = tcp_rtx_queue_head(sk);
		if (!head || skb_rb_next(head) == nullptr)
			return false;
		set_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
		/* The completion side either sees the flag or this side sees
		 * the memory it freed. */
		smp_mb();
		if ((unsigned long)refcount_read(&sk->sk_wmem_alloc) > limit)
			return true;
	}
	return false;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int sent_pkts = 0;
	bool is_cwnd_limited = false, is_rwnd_limited = false;
	struct sk_buff *skb;

	tcp_mstamp_refresh(tp);
	if (!push_one) {
		const int result = tcp_mtu_probe(sk);
		if (!result)
			return false;
		if (result > 0)
			sent_pkts = 1;
	}

	const u32 max_segs = tcp_tso_segs(sk, mss_now);
	while ((skb = tcp_send_head(sk))) {
		if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
			/* A restored connection's data counts as sent. */
			tp->tcp_wstamp_ns = tp->tcp_clock_cache;
			skb->skb_mstamp_ns = tp->tcp_wstamp_ns;
			list_move_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
			init_tso_segs(skb, mss_now);
		} else if (!xmit_one(sk, skb, mss_now, nonagle, push_one, gfp, max_segs, &is_cwnd_limited,
				     &is_rwnd_limited)) {
			break;
		}

		tcp_event_new_data_sent(sk, skb);
		if (skb->len < (unsigned int)tcp_skb_pcount(skb) * mss_now)
			tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
		sent_pkts += (unsigned int)tcp_skb_pcount(skb);
		if (push_one)
			break;
	}

	if (is_rwnd_limited)
		tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
	else
		tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);

	is_cwnd_limited |= (tcp_packets_in_flight(tp) >= tcp_snd_cwnd(tp));
	if (likely(sent_pkts || is_cwnd_limited))
		cwnd_validate(sk, is_cwnd_limited);

	if (likely(sent_pkts)) {
		if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery)
			tp->prr_out += sent_pkts;
		if (push_one != 2)
			tcp_schedule_loss_probe(sk, false);
		return false;
	}
	return !tp->packets_out && !tcp_write_queue_empty(sk);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	struct sk_buff *skb = tcp_send_head(sk);

	BUG_ON(!skb || skb->len < mss_now);
	tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

void tcp_update_skb_after_send(struct sock *sk, struct sk_buff *skb, u64 prior_wstamp)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->sk_pacing_status != SK_PACING_NONE) {
		const unsigned long rate = READ_ONCE(sk->sk_pacing_rate);
		/* The first ten segments go unpaced: the rate is a guess
		 * until round trips were measured. */
		if (rate != ~0UL && rate && tp->data_segs_out >= 10) {
			const u64 len_ns = (u64)skb->len * NSEC_PER_SEC / rate;
			const u64 credit = tp->tcp_wstamp_ns - prior_wstamp;
			tp->tcp_wstamp_ns += len_ns - min(len_ns / 2, credit);
		}
	}
	list_move_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
}

void tcp_update_pacing_rate(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct net *net = sock_net(sk);

	/* Twice the current rate in slow start, 1.2 times in congestion
	 * avoidance (percent, over srtt in eighths of a microsecond). */
	u64 rate = (u64)tp->mss_cache * ((USEC_PER_SEC / 100) << 3);
	if (tcp_snd_cwnd(tp) < tp->snd_ssthresh / 2)
		rate *= (u64)READ_ONCE(net->ipv4.sysctl_tcp_pacing_ss_ratio);
	else
		rate *= (u64)READ_ONCE(net->ipv4.sysctl_tcp_pacing_ca_ratio);
	rate *= max(tcp_snd_cwnd(tp), tp->packets_out);
	if (likely(tp->srtt_us))
		rate /= tp->srtt_us;
	WRITE_ONCE(sk->sk_pacing_rate, (unsigned long)min(rate, (u64)READ_ONCE(sk->sk_max_pacing_rate)));
}

void tcp_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	/* The last unit stays until the socket's own free or the tasklet
	 * drops it, so the socket outlives this function. */
	const int oval = refcount_read(&sk->sk_wmem_alloc);
	WARN_ON(refcount_sub_and_test((int)skb->truesize - 1, &sk->sk_wmem_alloc));

	/* Under load, wait for more completions before running the
	 * tasklet: the softirq daemon is busy already. */
	if ((unsigned int)(oval - (int)skb->truesize + 1) >= TCP_TINY_TRUESIZE && current == this_cpu_ksoftirqd())
		goto out;

	{
		unsigned long oflags = READ_ONCE(sk->sk_tsq_flags);
		unsigned long nflags;
		do {
			if (!(oflags & (1UL << TSQ_THROTTLED)) || (oflags & (1UL << TSQ_QUEUED)))
				goto out;
			nflags = (oflags & ~(1UL << TSQ_THROTTLED)) | (1UL << TSQ_QUEUED);
		} while (!try_cmpxchg(&sk->sk_tsq_flags, &oflags, nflags));
	}

	{
		unsigned long flags;
		local_irq_save(flags);
		struct tsq_tasklet *tsq = this_cpu_ptr(&tsq_tasklet);
		const bool empty = list_empty(&tsq->head);
		list_add(&tp->tsq_node, &tsq->head);
		if (empty)
			tasklet_schedule(&tsq->tasklet);
		local_irq_restore(flags);
	}
	return;
out:
	sk_free(sk);
}

void tcp_tsq_write(struct sock *sk) { tsq_write(sk); }

void tcp_tsq_handler(struct sock *sk)
{
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk))
		tsq_write(sk);
	else if (!test_and_set_bit(TCP_TSQ_DEFERRED, &sk->sk_tsq_flags))
		sock_hold(sk);
	bh_unlock_sock(sk);
}

void tcp_tasklet_func(struct tasklet_struct *t) { tasklet_func(t); }

void tcp_tasklet_init(void)
{
	unsigned int i;

	for_each_possible_cpu(i) {
		struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, i);
		INIT_LIST_HEAD(&tsq->head);
		tasklet_setup(&tsq->tasklet, tcp_tasklet_func);
	}
}

enum hrtimer_restart tcp_pace_kick(struct hrtimer *timer)
{
	struct tcp_sock *tp = container_of(timer, struct tcp_sock, pacing_timer);
	struct sock *sk = (struct sock *)tp;

	tcp_tsq_handler(sk);
	sock_put(sk);
	return HRTIMER_NORESTART;
}

/* The deferred-work bits the owner takes over, and the one ACK bit. */
#define TCP_DEFERRED_ALL                                                                                \
	((1UL << TCP_TSQ_DEFERRED) | (1UL << TCP_WRITE_TIMER_DEFERRED) | (1UL << TCP_DELACK_TIMER_DEFERRED) | \
	 (1UL << TCP_MTU_REDUCED_DEFERRED) | (1UL << TCP_ACK_DEFERRED))

void tcp_release_cb(struct sock *sk)
{
	unsigned long flags = smp_load_acquire(&sk->sk_tsq_flags);
	unsigned long nflags;

	do {
		if (!(flags & TCP_DEFERRED_ALL))
			return;
		nflags = flags & ~TCP_DEFERRED_ALL;
	} while (!try_cmpxchg(&sk->sk_tsq_flags, &flags, nflags));

	/* Each of the first four held a socket reference while deferred. */
	if (flags & (1UL << TCP_TSQ_DEFERRED)) {
		tsq_write(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
		tcp_write_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
		tcp_delack_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
		const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;
		if (af && af->mtu_reduced)
			af->mtu_reduced(sk);
		__sock_put(sk);
	}
	if ((flags & (1UL << TCP_ACK_DEFERRED)) && sk->sk_state != TCP_CLOSE &&
	    (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED))
		tcp_send_ack(sk);
}

void tcp_sndbuf_expand(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;

	/* Room for a full-sized segment: payload, headers and the shared
	 * info, then the buffer head. */
	int per_mss = (int)max((u32)tp->rx_opt.mss_clamp, tp->mss_cache) + MAX_TCP_HEADER +
		      (int)SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	per_mss = (int)__roundup_pow_of_two((unsigned long)per_mss) + (int)SKB_DATA_ALIGN(sizeof(struct sk_buff));

	u32 nr_segs = max((u32)TCP_INIT_CWND, tcp_snd_cwnd(tp));
	nr_segs = max(nr_segs, tp->reordering + 1);

	const int factor = ca_ops && ca_ops->sndbuf_expand ? (int)ca_ops->sndbuf_expand(sk) : 2;
	const int sndmem = factor * per_mss * (int)nr_segs;
	if (sk->sk_sndbuf < sndmem)
		WRITE_ONCE(sk->sk_sndbuf, min(sndmem, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[2])));
}

} // extern "C"
