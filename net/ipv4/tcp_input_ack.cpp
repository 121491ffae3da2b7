// The sender's half of TCP input: round-trip samples and the RTO they
// give, the congestion module's view of an acknowledgement, the
// challenge-ACK budget and the hook of upper-layer offloads.
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/dst.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <uapi/korvu/errqueue.h>

namespace {

/* Counts the connections with a clean-acked hook; read on every ACK. */
atomic_t clean_acked_data_enabled = ATOMIC_INIT(0);

/* The windowed minimum RTT; a sample that may hide a delayed ACK cannot
 * lower it, and a zero sample counts as one jiffy. */
void tcp_update_rtt_min(struct sock *sk, u32 rtt_us, const int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 wlen = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen) * HZ;

	if ((flag & ACKF_ACK_MAYBE_DELAYED) && rtt_us > minmax_get(&tp->rtt_min))
		return;
	minmax_running_min(&tp->rtt_min, wlen, (u32)jiffies, rtt_us ? rtt_us : jiffies_to_usecs(1));
}

/* Until BPF control groups: no cgroup program can ask for RTT
 * callbacks, so a connection that set the flag has nobody to tell. */
void tcp_call_rtt_cb(struct sock *sk, long m, u32 srtt)
{
	(void)sk;
	(void)m;
	(void)srtt;
}

/* The smoothed RTT (8x) and mean deviation (4x), with the deviation's
 * high-water mark of this round trip feeding rttvar, which decays by a
 * quarter of its excess once per round trip. */
void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long m = mrtt_us;
	u32 srtt = tp->srtt_us;

	if (srtt != 0) {
		m -= (long)(srtt >> 3);
		srtt += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (long)(tp->mdev_us >> 2);
			/* A falling RTT must not inflate the deviation as
			 * much as a rising one. */
			if (m > 0)
				m >>= 3;
		} else {
			m -= (long)(tp->mdev_us >> 2);
		}
		tp->mdev_us += (u32)m;
		if (tp->mdev_us > tp->mdev_max_us) {
			tp->mdev_max_us = tp->mdev_us;
			if (tp->mdev_max_us > tp->rttvar_us)
				tp->rttvar_us = tp->mdev_max_us;
		}
		if ((s32)(tp->snd_una - tp->rtt_seq) > 0) {
			if (tp->mdev_max_us < tp->rttvar_us)
				tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			tp->mdev_max_us = tcp_rto_min_us(sk);
			if (tp->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_RTT_CB_FLAG)
				tcp_call_rtt_cb(sk, mrtt_us, srtt);
		}
	} else {
		srtt = (u32)(m << 3);
		tp->mdev_us = (u32)(m << 1);
		tp->rttvar_us = max(tp->mdev_us, tcp_rto_min_us(sk));
		tp->mdev_max_us = tp->rttvar_us;
		tp->rtt_seq = tp->snd_nxt;
		if (tp->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_RTT_CB_FLAG)
			tcp_call_rtt_cb(sk, mrtt_us, srtt);
	}
	tp->srtt_us = max(1U, srtt);
}

void tcp_set_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);

	inet_csk(sk)->icsk_rto = (u32)min(rto, (unsigned long)TCP_RTO_MAX);
}

} // namespace

u32 tcp_rto_min_us(const struct sock *sk)
{
	u32 rto_min = inet_csk(sk)->icsk_rto_min;
	const struct dst_entry *dst = rcu_access_pointer(sk->sk_dst_cache);

	if (dst && (dst_metric_raw(dst, RTAX_LOCK) & (1U << RTAX_RTO_MIN)))
		rto_min = (u32)msecs_to_jiffies(dst_metric_raw(dst, RTAX_RTO_MIN));
	return jiffies_to_usecs(rto_min);
}

extern "C" {

bool tcp_ack_update_rtt(struct sock *sk, const int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
			struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/* A cumulative sample is better than a selective one: it covers the
	 * receiver's delayed ACK. */
	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;

	/* Without a send-time sample, the echoed timestamp of an ACK that
	 * acknowledged new data still measures one round trip. */
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED)) {
		if (tp->tcp_usec_ts) {
			s32 delta = (s32)((u32)tp->tcp_mstamp - tp->rx_opt.rcv_tsecr);
			if (delta >= 0)
				seq_rtt_us = ca_rtt_us = delta;
		} else {
			u32 delta = (u32)(tp->tcp_mstamp / 1000) - tp->rx_opt.rcv_tsecr;
			if (delta < 2147483U) {
				if (!delta)
					delta = 1;
				seq_rtt_us = ca_rtt_us = (long)delta * 1000;
			}
		}
	}

	if (rs)
		rs->rtt_us = ca_rtt_us;
	if (seq_rtt_us < 0)
		return false;

	tcp_update_rtt_min(sk, (u32)ca_rtt_us, flag);
	tcp_rtt_estimator(sk, seq_rtt_us);
	tcp_set_rto(sk);

	/* A fresh sample ends any back-off: the path answers again. */
	inet_csk(sk)->icsk_backoff = 0;
	return true;
}

void tcp_in_ack_event(struct sock *sk, int flag)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (!icsk->icsk_ca_ops || !icsk->icsk_ca_ops->in_ack_event)
		return;

	u32 ack_ev_flags = 0;
	if (flag & ACKF_WIN_UPDATE)
		ack_ev_flags |= CA_ACK_WIN_UPDATE;
	if (flag & ACKF_SLOWPATH) {
		ack_ev_flags |= CA_ACK_SLOWPATH;
		if (flag & ACKF_ECE)
			ack_ev_flags |= CA_ACK_ECE;
	}
	icsk->icsk_ca_ops->in_ack_event(sk, ack_ev_flags);
}

bool tcp_challenge_ack_allowed(struct net *net)
{
	u32 limit = (u32)READ_ONCE(net->ipv4.sysctl_tcp_challenge_ack_limit);

	/* The default means no limit; the budget is not even read. */
	if (limit >= INT_MAX)
		return true;

	/* A random part keeps the budget from being a side channel an
	 * off-path sender could count; races only blur it. */
	u32 now = (u32)(jiffies / HZ);
	if (now != READ_ONCE(net->ipv4.tcp_challenge_timestamp)) {
		WRITE_ONCE(net->ipv4.tcp_challenge_timestamp, now);
		WRITE_ONCE(net->ipv4.tcp_challenge_count, (limit + 1) / 2 + (limit ? get_random_u32_below(limit) : 0));
	}
	u32 count = READ_ONCE(net->ipv4.tcp_challenge_count);
	if (count == 0)
		return false;
	WRITE_ONCE(net->ipv4.tcp_challenge_count, count - 1);
	return true;
}

void clean_acked_data_enable(struct inet_connection_sock *icsk, void (*cad)(struct sock *sk, u32 ack_seq))
{
	icsk->icsk_clean_acked = cad;
	atomic_inc(&clean_acked_data_enabled);
}

void clean_acked_data_disable(struct inet_connection_sock *icsk)
{
	atomic_dec(&clean_acked_data_enabled);
	icsk->icsk_clean_acked = nullptr;
}

/* The switch is a plain counter: nothing is ever left pending. */
void clean_acked_data_flush(void) {}

} // extern "C"

namespace {

constexpr bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }
constexpr bool seq_after(u32 a, u32 b) { return seq_before(b, a); }
constexpr bool seq_between(u32 s, u32 lo, u32 hi) { return hi - lo >= s - lo; }

/* The window may be taken from a segment that acknowledges new data, is
 * newer than the last window update, or is that update again with a
 * closed or wider window. */
bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin)
{
	return seq_after(ack, tp->snd_una) || seq_after(ack_seq, tp->snd_wl1) ||
	       (ack_seq == tp->snd_wl1 && (nwin > tp->snd_wnd || !nwin));
}

void tcp_snd_una_update(struct tcp_sock *tp, u32 ack)
{
	u32 delta = ack - tp->snd_una;

	tp->bytes_acked += delta;
	tp->snd_una = ack;
}

int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = ntohs(tcp_hdr(skb)->window);

	/* A SYN's window is never scaled. */
	if (!tcp_hdr(skb)->syn)
		nwin <<= tp->rx_opt.snd_wscale;

	if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
		flag |= ACKF_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			tp->pred_flags = 0;
			tcp_fast_path_check(sk);
			const struct inet_connection_sock *icsk = inet_csk(sk);
			if (tp->write_seq != tp->snd_nxt && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) &&
			    !tp->packets_out && !(icsk->icsk_ca_ops && icsk->icsk_ca_ops->cong_control)) {
				s32 delta = (s32)((u32)jiffies - tp->lsndtime);
				if (delta > (s32)icsk->icsk_rto)
					tcp_cwnd_restart(sk, delta);
			}
			if (nwin > tp->max_window) {
				tp->max_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
			}
		}
	}
	tcp_snd_una_update(tp, ack);
	return flag;
}

bool tcp_paws_check_passes(const struct tcp_options_received *rx_opt)
{
	return (s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= 0 ||
	       ktime_get_seconds() >= (s64)rx_opt->ts_recent_stamp + 2147 || !rx_opt->ts_recent;
}

void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	if (tp->rx_opt.saw_tstamp && !seq_after(seq, tp->rcv_wup) && tcp_paws_check_passes(&tp->rx_opt)) {
		tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
		tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
	}
}

/* Every SACKed-but-unacknowledged segment without SACK is one duplicate
 * ACK; more than the holes allow means the network reordered. */
void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 holes = min(max(tp->lost_out, 1U), tp->packets_out);

	if (tp->sacked_out + holes <= tp->packets_out)
		return;
	tp->sacked_out = tp->packets_out - holes;
	tp->reordering = min(tp->packets_out + (u32)addend, (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
	tp->reord_seen++;
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPRENOREORDER);
}

void tcp_remove_reno_sacks(struct sock *sk, int acked, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (acked > 0) {
		u32 delivered = (u32)acked > tp->sacked_out ? (u32)acked - tp->sacked_out : 1;
		tp->delivered += delivered;
		if (ece_ack)
			tp->delivered_ce += delivered;
		if ((u32)acked - 1 >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= (u32)acked - 1;
	}
	tcp_check_reno_reordering(sk, acked);
	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
}

void tcp_mtup_probe_success(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u64 val;

	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	/* The window keeps its byte size over the larger segments. */
	val = (u64)tcp_snd_cwnd(tp) * (tp->mss_cache + icsk->icsk_af_ops->net_header_len + tp->tcp_header_len);
	val /= icsk->icsk_mtup.probe_size;
	WARN_ON_ONCE((u32)val != val);
	tcp_snd_cwnd_set(tp, max_t(u32, 1U, (u32)val));
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = (u32)jiffies;
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMTUPSUCCESS);
}


/* A retransmission the receiver answered for an earlier copy: the echoed
 * time predates the retransmission. */
bool tcp_skb_spurious_retrans(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	u64 ts = tcp_skb_timestamp_us(skb);
	u32 sent = tp->tcp_usec_ts ? (u32)ts : (u32)(ts / 1000);

	return (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS) && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
	       seq_before(tp->rx_opt.rcv_tsecr, sent);
}

/* Frees what the acknowledgement covers and takes the RTT samples. */
int tcp_clean_rtx_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_fack, u32 prior_snd_una,
			struct tcp_sacktag_state *sack, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u64 first_ackt = 0, last_ackt = 0;
	u32 prior_sacked = tp->sacked_out;
	u32 reord = prior_fack;
	long sack_rtt_us = -1, seq_rtt_us = -1, ca_rtt_us = -1;
	struct sk_buff *skb, *next;
	bool fully_acked = true;
	int flag = 0;
	u32 pkts_acked = 0;
	bool rtt_update;

	for (skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = next) {
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
		const u32 start_seq = scb->seq;
		u8 sacked = scb->sacked;
		u32 acked_pcount = (u32)tcp_skb_pcount(skb);

		if (seq_after(scb->end_seq, tp->snd_una)) {
			if (acked_pcount == 1 || !seq_after(tp->snd_una, scb->seq))
				break;
			if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
				break;
			acked_pcount -= (u32)tcp_skb_pcount(skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		}

		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_out -= acked_pcount;
			flag |= ACKF_RETRANS_DATA_ACKED;
		} else if (!(sacked & TCPCB_SACKED_ACKED)) {
			last_ackt = tcp_skb_timestamp_us(skb);
			WARN_ON_ONCE(last_ackt == 0);
			if (!first_ackt)
				first_ackt = last_ackt;
			if (seq_before(start_seq, reord))
				reord = start_seq;
			if (!seq_after(scb->end_seq, tp->high_seq))
				flag |= ACKF_ORIG_SACK_ACKED;
		}

		if (sacked & TCPCB_SACKED_ACKED) {
			tp->sacked_out -= acked_pcount;
		} else if (tp->rx_opt.sack_ok) {
			tp->delivered += acked_pcount;
			if (ece_ack)
				tp->delivered_ce += acked_pcount;
			if (!tcp_skb_spurious_retrans(tp, skb))
				tcp_rack_advance(tp, sacked, scb->end_seq, tcp_skb_timestamp_us(skb));
		}
		if (sacked & TCPCB_LOST)
			tp->lost_out -= acked_pcount;

		tp->packets_out -= acked_pcount;
		pkts_acked += acked_pcount;
		tcp_rate_skb_delivered(sk, skb, sack->rate);

		if (scb->tcp_flags & TCPHDR_SYN) {
			tp->retrans_stamp = 0;
			flag |= ACKF_SYN_ACKED;
		} else {
			flag |= ACKF_DATA_ACKED;
		}

		if (!fully_acked)
			break;

		tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
		next = skb_rb_next(skb);
		if (skb == tp->retransmit_skb_hint)
			tp->retransmit_skb_hint = nullptr;
		if (skb == tp->lost_skb_hint)
			tp->lost_skb_hint = nullptr;
		if (skb == tp->highest_sack)
			tp->highest_sack = next;
		tcp_rtx_queue_unlink_and_free(skb, sk);
	}

	if (!skb)
		tcp_chrono_stop(sk, TCP_CHRONO_BUSY);

	if (seq_between(tp->snd_up, prior_snd_una, tp->snd_una))
		tp->snd_up = tp->snd_una;

	if (skb) {
		tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
			flag |= ACKF_SACK_RENEGING;
	}

	if (first_ackt && !(flag & ACKF_RETRANS_DATA_ACKED)) {
		seq_rtt_us = (long)max_t(s64, (s64)(tp->tcp_mstamp - first_ackt), 0);
		ca_rtt_us = (long)max_t(s64, (s64)(tp->tcp_mstamp - last_ackt), 0);
		if (pkts_acked == 1 && fully_acked && !prior_sacked && tp->snd_una - prior_snd_una < tp->mss_cache &&
		    sack->rate->prior_delivered + 1 == tp->delivered && !(flag & (ACKF_CA_ALERT | ACKF_SYN_ACKED)))
			flag |= ACKF_ACK_MAYBE_DELAYED;
	}
	if (sack->first_sackt) {
		sack_rtt_us = (long)max_t(s64, (s64)(tp->tcp_mstamp - sack->first_sackt), 0);
		ca_rtt_us = (long)max_t(s64, (s64)(tp->tcp_mstamp - sack->last_sackt), 0);
	}
	rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, sack->rate);

	if (flag & ACKF_ACKED) {
		flag |= ACKF_SET_XMIT_TIMER;
		if (icsk->icsk_mtup.probe_size && !seq_after(tp->mtu_probe.probe_seq_end, tp->snd_una))
			tcp_mtup_probe_success(sk);
		if (!tp->rx_opt.sack_ok) {
			tcp_remove_reno_sacks(sk, (int)pkts_acked, ece_ack);
			if (flag & ACKF_RETRANS_DATA_ACKED)
				flag &= ~ACKF_ORIG_SACK_ACKED;
		} else {
			if (seq_before(reord, prior_fack))
				tcp_check_sack_reordering(sk, reord, 0);
			u32 delta = prior_sacked - tp->sacked_out;
			tp->lost_cnt_hint -= (int)min((u32)tp->lost_cnt_hint, delta);
		}
	} else if (skb && rtt_update && sack_rtt_us >= 0 &&
		   sack_rtt_us > (long)(tp->tcp_mstamp - tcp_skb_timestamp_us(skb))) {
		/* The SACK sample came from data sent before the head was:
		 * the head's timer would fire too early. */
		flag |= ACKF_SET_XMIT_TIMER;
	}

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->pkts_acked) {
		struct ack_sample sample = {.pkts_acked = pkts_acked, .rtt_us = (s32)sack->rate->rtt_us, .in_flight = 0};
		sample.in_flight = tp->mss_cache * (tp->delivered - sack->rate->prior_delivered);
		icsk->icsk_ca_ops->pkts_acked(sk, &sample);
	}

	WARN_ON_ONCE((int)tp->sacked_out < 0);
	WARN_ON_ONCE((int)tp->lost_out < 0);
	WARN_ON_ONCE((int)tp->retrans_out < 0);
	if (!tp->packets_out && tp->rx_opt.sack_ok) {
		if (tp->lost_out) {
			pr_debug("TCP: Leak l=%u %d\n", tp->lost_out, icsk->icsk_ca_state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			pr_debug("TCP: Leak s=%u %d\n", tp->sacked_out, icsk->icsk_ca_state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			pr_debug("TCP: Leak r=%u %d\n", tp->retrans_out, icsk->icsk_ca_state);
			tp->retrans_out = 0;
		}
	}
	return flag;
}

/* Nothing outstanding: either the window opened for the queued head, or
 * the zero-window probe timer keeps asking. */
void tcp_ack_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = skb_peek(&sk->sk_write_queue);

	if (!head)
		return;
	if (!seq_after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
		icsk->icsk_backoff = 0;
		icsk->icsk_probes_tstamp = 0;
		icsk->icsk_pending = 0;
		return;
	}
	unsigned long when = max(icsk->icsk_rto, TCP_RTO_MIN);
	when <<= min_t(u32, icsk->icsk_backoff, 10);
	when = min(when, (unsigned long)TCP_RTO_MAX);
	if (icsk->icsk_user_timeout) {
		unsigned long left = msecs_to_jiffies(icsk->icsk_user_timeout);
		if (icsk->icsk_probes_tstamp) {
			u32 elapsed = (u32)jiffies - icsk->icsk_probes_tstamp;
			left = left > elapsed ? left - elapsed : 0;
		}
		when = min(when, max(left, 2UL));
	}
	if (tp->tcp_wstamp_ns > tp->tcp_clock_cache)
		when += nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
	if (when > TCP_RTO_MAX) {
		pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, 3, when, __builtin_return_address(0));
		when = TCP_RTO_MAX;
	}
	icsk->icsk_pending = 3;
	icsk->icsk_timeout = jiffies + when;
	mod_timer(&icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

/* Reordering beyond the configured degree lets SACKed progress grow the
 * window too. */
bool tcp_may_raise_cwnd(const struct sock *sk, const int flag)
{
	if (tcp_sk(sk)->reordering > (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering))
		return flag & ACKF_FORWARD_PROGRESS;
	return flag & ACKF_DATA_ACKED;
}

void tcp_cong_control(struct sock *sk, u32 ack, u32 acked_sacked, int flag, const struct rate_sample *rs)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (icsk->icsk_ca_ops->cong_control) {
		icsk->icsk_ca_ops->cong_control(sk, ack, flag, rs);
		return;
	}
	if ((1 << icsk->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery))) {
		tcp_cwnd_reduction(sk, (int)acked_sacked, rs->losses, flag);
	} else if (tcp_may_raise_cwnd(sk, flag)) {
		icsk->icsk_ca_ops->cong_avoid(sk, ack, acked_sacked);
		tp->snd_cwnd_stamp = (u32)jiffies;
	}
	tcp_update_pacing_rate(sk);
}

bool tcp_in_quickack_mode(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	return icsk->icsk_ack.dst_quick_ack ||
	       (icsk->icsk_ack.quick && icsk->icsk_ack.pingpong < READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh));
}

} // namespace

extern "C" {

void tcp_ack_tstamp(struct sock *sk, struct sk_buff *skb, const struct sk_buff *ack_skb, u32 prior_snd_una)
{
	if (!TCP_SKB_CB(skb)->txstamp_ack)
		return;
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (!seq_before(shinfo->tskey, prior_snd_una) && seq_before(shinfo->tskey, tcp_sk(sk)->snd_una)) {
		/* The report clones the buffer; its place on the time-sorted
		 * list is not the clone's. */
		struct list_head saved = skb->tcp_tsorted_anchor;
		INIT_LIST_HEAD(&skb->tcp_tsorted_anchor);
		__skb_tstamp_tx(skb, ack_skb, nullptr, sk, SCM_TSTAMP_ACK);
		skb->tcp_tsorted_anchor = saved;
	}
}

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_sacktag_state sack_state = {};
	struct rate_sample rs = {};
	const u32 prior_snd_una = tp->snd_una;
	const bool is_sack_reneg = tp->is_sack_reneg;
	const u32 ack_seq = TCP_SKB_CB(skb)->seq;
	const u32 ack = TCP_SKB_CB(skb)->ack_seq;
	const bool has_sack = TCP_SKB_CB(skb)->sacked;
	const u32 prior_packets = tp->packets_out;
	u32 delivered = tp->delivered;
	u32 lost = tp->lost;
	int rexmit = REXMIT_NONE;
	int num_dupack = 0;
	u32 prior_fack;

	sack_state.rate = &rs;
	rs.prior_delivered = tp->delivered;
	rs.rtt_us = -1;

	if (seq_before(ack, prior_snd_una)) {
		/* Within one window of the past it may still carry news in its
		 * SACK blocks; older than that it is an attack or a bug. */
		u32 max_window = (u32)min_t(u64, tp->max_window, tp->bytes_acked);
		if (seq_before(ack, prior_snd_una - max_window)) {
			if (!(flag & ACKF_NO_CHALLENGE_ACK))
				tcp_send_challenge_ack(sk);
			return -(int)SKB_DROP_REASON_TCP_TOO_OLD_ACK;
		}
		if (has_sack) {
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
			tcp_fastretrans_alert(sk, prior_snd_una, 0, &flag, &rexmit);
			tcp_newly_delivered(sk, delivered, flag);
			tcp_xmit_recovery(sk, rexmit);
		}
		return 0;
	}
	if (seq_after(ack, tp->snd_nxt))
		return -(int)SKB_DROP_REASON_TCP_ACK_UNSENT_DATA;

	if (seq_after(ack, prior_snd_una)) {
		flag |= ACKF_SND_UNA_ADVANCED;
		icsk->icsk_retransmits = 0;
		if (atomic_read(&clean_acked_data_enabled) && icsk->icsk_clean_acked)
			icsk->icsk_clean_acked(sk, ack);
	}

	if (tp->rx_opt.sack_ok)
		prior_fack = !tp->sacked_out ? tp->snd_una
					     : (tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_nxt);
	else
		prior_fack = tp->snd_una;
	rs.prior_in_flight = tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;

	if (flag & ACKF_UPDATE_TS_RECENT)
		tcp_replace_ts_recent(tp, ack_seq);

	const struct tcphdr *th = tcp_hdr(skb);
	if ((flag & (ACKF_SLOWPATH | ACKF_SND_UNA_ADVANCED)) == ACKF_SND_UNA_ADVANCED) {
		/* Header prediction held: the window is unchanged. */
		tp->snd_wl1 = ack_seq;
		tcp_snd_una_update(tp, ack);
		flag |= ACKF_WIN_UPDATE;
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPHPACKS);
	} else {
		if (ack_seq != TCP_SKB_CB(skb)->end_seq)
			flag |= ACKF_DATA;
		else
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPPUREACKS);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		if (has_sack)
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
		if (th->ece && !th->syn && (tp->ecn_flags & 1))
			flag |= ACKF_ECE;
		if (sack_state.sack_delivered) {
			tp->delivered += sack_state.sack_delivered;
			if (flag & ACKF_ECE)
				tp->delivered_ce += sack_state.sack_delivered;
		}
	}

	if (th->cwr) {
		tp->ecn_flags &= (u8)~4;
		if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
			icsk->icsk_ack.pending |= ICSK_ACK_NOW;
	}

	WRITE_ONCE(sk->sk_err_soft, 0);
	icsk->icsk_probes_out = 0;
	tp->rcv_tstamp = (u32)jiffies;

	if (!prior_packets) {
		tcp_in_ack_event(sk, flag);
		if (flag & ACKF_DSACKING_ACK) {
			tcp_fastretrans_alert(sk, prior_snd_una, 0, &flag, &rexmit);
			tcp_newly_delivered(sk, delivered, flag);
		}
		tcp_ack_probe(sk);
		if (tp->tlp_high_seq)
			tcp_process_tlp_ack(sk, ack, flag);
		return 1;
	}

	flag |= tcp_clean_rtx_queue(sk, skb, prior_fack, prior_snd_una, &sack_state, flag & ACKF_ECE);

	tcp_rack_update_reo_wnd(sk, &rs);
	tcp_in_ack_event(sk, flag);
	if (tp->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);

	if (!(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || icsk->icsk_ca_state != TCP_CA_Open) {
		/* Pure ACKs the backlog merged count once each. */
		if (!(flag & (ACKF_NOT_DUP | ACKF_SND_UNA_ADVANCED | ACKF_DSACKING_ACK)))
			num_dupack = max(1, tcp_skb_pcount(skb));
		tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
	}

	if (flag & ACKF_SET_XMIT_TIMER) {
		if (!tcp_schedule_loss_probe(sk, true))
			tcp_rearm_rto(sk);
	}

	if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP))
		WRITE_ONCE(sk->sk_dst_pending_confirm, 1);

	delivered = tcp_newly_delivered(sk, delivered, flag);
	lost = tp->lost - lost;
	rs.is_ack_delayed = !!(flag & ACKF_ACK_MAYBE_DELAYED);
	tcp_rate_gen(sk, delivered, lost, is_sack_reneg, &rs);
	if (icsk->icsk_ca_ops)
		tcp_cong_control(sk, ack, delivered, flag, &rs);
	tcp_xmit_recovery(sk, rexmit);
	return 1;
}

void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct net *net = sock_net(sk);

	/* More than a full segment since the last advertisement, and the
	 * reader is behind its low-water mark or the window would not
	 * shrink; or the connection wants quick ACKs; or one is owed. */
	if ((tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss &&
	     ((int)(tp->rcv_nxt - tp->copied_seq) < READ_ONCE(sk->sk_rcvlowat) ||
	      __tcp_select_window(sk) >= tp->rcv_wnd)) ||
	    tcp_in_quickack_mode(sk) || (icsk->icsk_ack.pending & ICSK_ACK_NOW)) {
		if (sock_owned_by_user_nocheck(sk) && READ_ONCE(net->ipv4.sysctl_tcp_backlog_ack_defer))
			set_bit(TCP_ACK_DEFERRED, &sk->sk_tsq_flags);
		else
			tcp_send_ack(sk);
		return;
	}

	if (!ofo_possible || RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
		tcp_send_delayed_ack(sk);
		return;
	}

	if (!tp->rx_opt.sack_ok || tp->compressed_ack >= READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_nr)) {
		tcp_send_ack(sk);
		return;
	}

	/* The first duplicates for one rcv_nxt go out at once: they are
	 * what starts the sender's fast retransmit. */
	if (tp->compressed_ack_rcv_nxt != tp->rcv_nxt) {
		tp->compressed_ack_rcv_nxt = tp->rcv_nxt;
		tp->dup_ack_counter = 0;
	}
	if (tp->dup_ack_counter < 3) {
		tp->dup_ack_counter++;
		tcp_send_ack(sk);
		return;
	}
	tp->compressed_ack++;
	if (hrtimer_is_queued(&tp->compressed_ack_timer))
		return;

	/* Compress for 5 % of the RTT, at most the configured delay. */
	u32 rtt = tp->rcv_rtt_est.rtt_us;
	if (tp->srtt_us && tp->srtt_us < rtt)
		rtt = tp->srtt_us;
	u64 delay = min_t(u64, READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_delay_ns), (u64)rtt * (NSEC_PER_USEC >> 3) / 20);
	sock_hold(sk);
	hrtimer_start_range_ns(&tp->compressed_ack_timer, ns_to_ktime(delay),
			       READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_slack_ns), HRTIMER_MODE_REL_PINNED_SOFT);
}

} // extern "C"
