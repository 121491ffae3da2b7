/* The receive engine of a synchronized connection: header prediction and
 * its fall-back, the checks every segment passes first (time-stamp
 * replay, sequence window, resets and SYNs answered by challenge ACKs),
 * the option parser of every receive path, urgent data, the reply rate
 * limits, the receive-MSS estimate and receive-buffer auto-tuning.
 *
 * Everything here runs with the socket owned by the caller: in soft
 * interrupt context under the socket spin lock with no user owner, or in
 * the owner's process context draining the backlog. The rate-limit stamps
 * are single loads and stores; the receive-memory count is atomic since
 * readers outside the lock consult it. */
#include <korvu/errno.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <trace/events/tcp.h>

namespace {

constexpr int TCPOPT_EOL = 0;
constexpr int TCPOPT_NOP = 1;
constexpr int TCPOPT_SACK = 5;
constexpr int TCPOPT_MD5SIG = 19;
constexpr int TCPOPT_FASTOPEN = 34;
constexpr int TCPOPT_EXP = 254;
constexpr int TCPOLEN_MSS = 4;
constexpr int TCPOLEN_WINDOW = 3;
constexpr int TCPOLEN_SACK_PERM = 2;
constexpr int TCPOLEN_TIMESTAMP = 10;
constexpr unsigned int TCP_MIN_MSS = 88;
constexpr int TCP_RMEM_TO_WIN_SCALE = 8;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr u32 TCPOPT_SMC_MAGIC = 0xE2D4C3D9;
/* The fourth header word without the reserved bits and PSH. */
constexpr u32 TCP_HP_BITS = 0xF0F7FFFFU;
/* NOP, NOP, time stamp of length 10: the one layout the fast path reads. */
constexpr u32 TCP_TS_WORD = (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP;
constexpr s64 TCP_PAWS_24DAYS = 2147483647LL / 1000000;

u16 get_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

/* Calls f(kind, length, value) for each option of the header; f
 * returning true ends the walk. A bad length ends it silently: a
 * partial option is never parsed. */
template <typename F> void walk_options(const struct tcphdr *th, F &&f)
{
	const u8 *ptr = (const u8 *)(th + 1);
	int length = th->doff * 4 - (int)sizeof(struct tcphdr);

	while (length > 0) {
		int opcode = *ptr++;
		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		int opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		if (f(opcode, opsize, ptr))
			return;
		ptr += opsize - 2;
		length -= opsize;
	}
}

bool tcp_state_in(const struct sock *sk, unsigned int mask) { return (1U << sk->sk_state) & mask; }

bool tcp_checksum_complete(struct sk_buff *skb) { return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb); }

/* The time stamp at its fixed place after NOP, NOP; false for any other
 * layout. */
bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th)
{
	const u8 *ptr = (const u8 *)(th + 1);

	if (get_be32(ptr) != TCP_TS_WORD)
		return false;
	tp->rx_opt.saw_tstamp = 1;
	tp->rx_opt.rcv_tsval = get_be32(ptr + 4);
	u32 ecr = get_be32(ptr + 8);
	tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->tsoffset : 0;
	return true;
}

/* The established form of option parsing: the fixed layout when the
 * header has exactly its length, else the full parser. */
bool tcp_fast_parse_options(const struct net *net, const struct sk_buff *skb, const struct tcphdr *th,
			    struct tcp_sock *tp)
{
	if (th->doff == sizeof(*th) / 4) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4) {
		if (tcp_parse_aligned_timestamp(tp, th))
			return true;
	}
	tcp_parse_options(net, skb, &tp->rx_opt, 1, nullptr);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;
	return true;
}

void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
}

/* A pure ACK that changes nothing and whose stamp lies within one
 * retransmission time-out of the newest: an old duplicate the network
 * reordered, not a replay. */
bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	const u32 seq = TCP_SKB_CB(skb)->seq;
	const u32 ack = TCP_SKB_CB(skb)->ack_seq;

	if (!th->ack || seq != TCP_SKB_CB(skb)->end_seq || seq != tp->rcv_nxt || ack != tp->snd_una)
		return false;
	if (after(seq, tp->snd_wl1))
		return false;
	if (seq == tp->snd_wl1) {
		u32 win = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
		if (win > tp->snd_wnd || win == 0)
			return false;
	}
	const s64 limit = tp->tcp_usec_ts ? (s64)inet_csk(sk)->icsk_rto * 4000
					  : (s64)inet_csk(sk)->icsk_rto * 1200 / HZ;
	return (s64)(s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= limit;
}

bool tcp_paws_fails(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_options_received *rx = &tcp_sk(sk)->rx_opt;

	if ((s32)(rx->ts_recent - rx->rcv_tsval) <= 1)
		return false;
	if (ktime_get_seconds() >= (s64)rx->ts_recent_stamp + TCP_PAWS_24DAYS)
		return false;
	if (!rx->ts_recent)
		return false;
	return !tcp_disordered_ack(sk, skb);
}

u32 tcp_receive_window_now(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

	return win < 0 ? 0 : (u32)win;
}

enum skb_drop_reason tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	if (before(end_seq, tp->rcv_wup))
		return SKB_DROP_REASON_TCP_OLD_SEQUENCE;
	if (after(seq, tp->rcv_nxt + tcp_receive_window_now(tp)))
		return SKB_DROP_REASON_TCP_INVALID_SEQUENCE;
	return SKB_NOT_DROPPED_YET;
}

/* A duplicate ACK for an unacceptable segment, unless one went out for
 * this flow in the last half second. */
void tcp_send_dupack_oow(struct sock *sk, const struct sk_buff *skb, int mib_idx)
{
	if (!tcp_oow_rate_limited(sock_net(sk), skb, mib_idx, &tcp_sk(sk)->last_oow_ack_time))
		tcp_send_ack(sk);
}

bool tcp_reset_seq_closing(const struct sock *sk, u32 seq)
{
	return seq == tcp_sk(sk)->rcv_nxt - 1 &&
	       tcp_state_in(sk, TCPF_STATE(TCP_CLOSE_WAIT) | TCPF_STATE(TCP_LAST_ACK) | TCPF_STATE(TCP_CLOSING));
}

/* The receiver's round-trip sample from the echoed time stamp of a full
 * segment. */
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->rx_opt.rcv_tsecr == tp->rcv_rtt_last_tsecr)
		return;
	tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
	if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq < inet_csk(sk)->icsk_ack.rcv_mss)
		return;
	s32 delta = (s32)(tcp_time_stamp_ts(tp) - tp->rx_opt.rcv_tsecr);
	if (!tp->tcp_usec_ts) {
		if (delta >= 2147483647 / 1000 || delta < 0)
			return;
		delta *= 1000;
	}
	if (delta <= 0)
		return;
	u32 m = (u32)delta << 3;
	u32 est = tp->rcv_rtt_est.rtt_us;
	if (!est || m < est)
		est = m;
	else
		est = est - (est >> 3) + (u32)delta;
	tp->rcv_rtt_est.rtt_us = est;
}

/* Pushes what waits to be sent and wakes writers. */
void tcp_data_snd_check(struct sock *sk)
{
	if (tcp_send_head(sk))
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
	tcp_check_space(sk);
}

} // namespace

extern "C" {

void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, struct tcp_fastopen_cookie *foc,
			       bool exp_opt)
{
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, (size_t)len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp_opt;
}

void tcp_parse_options(const struct net *net, const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);

	opt_rx->saw_tstamp = 0;
	opt_rx->saw_unknown = 0;
	walk_options(th, [&](int opcode, int opsize, const u8 *ptr) {
		switch (opcode) {
		case TCPOPT_MSS:
			if (opsize == TCPOLEN_MSS && th->syn && !estab) {
				u16 in_mss = get_be16(ptr);
				if (in_mss) {
					if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
						in_mss = opt_rx->user_mss;
					opt_rx->mss_clamp = in_mss;
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (opsize == TCPOLEN_WINDOW && th->syn && !estab &&
			    READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
				u8 snd_wscale = *ptr;
				opt_rx->wscale_ok = 1;
				if (snd_wscale > TCP_MAX_WSCALE) {
					pr_info_ratelimited("TCP: %s: Illegal window scaling value %d > %u received\n",
							    __func__, snd_wscale, TCP_MAX_WSCALE);
					snd_wscale = TCP_MAX_WSCALE;
				}
				opt_rx->snd_wscale = snd_wscale & 0xf;
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (opsize == TCPOLEN_TIMESTAMP && ((estab && opt_rx->tstamp_ok) ||
							    (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
				opt_rx->saw_tstamp = 1;
				opt_rx->rcv_tsval = get_be32(ptr);
				opt_rx->rcv_tsecr = get_be32(ptr + 4);
			}
			break;
		case TCPOPT_SACK_PERM:
			if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
				opt_rx->sack_ok = 1;
				opt_rx->dsack = 0;
				opt_rx->num_sacks = 0;
			}
			break;
		case TCPOPT_SACK:
			if (opsize >= 10 && !((opsize - 2) % 8) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
			break;
		case TCPOPT_MD5SIG:
			/* Verified on entry, if at all. */
			break;
		case TCPOPT_FASTOPEN:
			tcp_parse_fastopen_option(opsize - 2, ptr, th->syn, foc, false);
			break;
		case TCPOPT_EXP:
			if (opsize >= 4 && get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
				tcp_parse_fastopen_option(opsize - 4, ptr + 2, th->syn, foc, true);
			else if (opsize >= 6 && !(opsize & 1) && get_be32(ptr) == TCPOPT_SMC_MAGIC)
				/* Until SMC: its switch is never on, so the
				 * option is only recognised. */
				break;
			else
				opt_rx->saw_unknown = 1;
			break;
		default:
			opt_rx->saw_unknown = 1;
			break;
		}
		return false;
	});
}

u16 tcp_parse_mss_option(const struct tcphdr *th, u16 user_mss)
{
	u16 mss = 0;

	walk_options(th, [&](int opcode, int opsize, const u8 *ptr) {
		if (opcode == TCPOPT_MSS && opsize == TCPOLEN_MSS && get_be16(ptr))
			mss = get_be16(ptr);
		return false;
	});
	if (mss && user_mss && user_mss < mss)
		mss = user_mss;
	return mss;
}

bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time)
{
	/* Data segments are answered: the peer needs the ACK to move on. */
	if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !tcp_hdr(skb)->syn)
		return false;
	const u32 now = (u32)jiffies;
	const u32 last = READ_ONCE(*last_oow_ack_time);
	if (last) {
		s32 elapsed = (s32)(now - last);
		if (elapsed >= 0 && elapsed < READ_ONCE(net->ipv4.sysctl_tcp_invalid_ratelimit)) {
			NET_INC_STATS(net, mib_idx);
			return true;
		}
	}
	WRITE_ONCE(*last_oow_ack_time, now);
	return false;
}

void tcp_send_challenge_ack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	const u32 now = (u32)jiffies;
	const u32 last = READ_ONCE(tp->last_oow_ack_time);

	/* The per-flow limit first, data or not. */
	if (last) {
		s32 elapsed = (s32)(now - last);
		if (elapsed >= 0 && elapsed < READ_ONCE(net->ipv4.sysctl_tcp_invalid_ratelimit)) {
			NET_INC_STATS(net, KORVU_MIB_TCPACKSKIPPEDCHALLENGE);
			return;
		}
	}
	WRITE_ONCE(tp->last_oow_ack_time, now);
	if (!tcp_challenge_ack_allowed(net))
		return;
	NET_INC_STATS(net, KORVU_MIB_TCPCHALLENGEACK);
	tcp_send_ack(sk);
}

u32 tcp_newly_delivered(struct sock *sk, u32 prior_delivered, int flag)
{
	const struct net *net = sock_net(sk);
	u32 delivered = tcp_sk(sk)->delivered - prior_delivered;

	NET_ADD_STATS(net, KORVU_MIB_TCPDELIVERED, delivered);
	if (flag & ACKF_ECE)
		NET_ADD_STATS(net, KORVU_MIB_TCPDELIVEREDCE, delivered);
	return delivered;
}

/* Data the peer sent again over IPv6 under a new flow label says the
 * peer moved its path, so this end moves its own too; in loss recovery
 * the time-outs already do. IPv4 segments carry no label. */
void tcp_rcv_spurious_retrans(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 label;

	if (!tcp_skb_flowlabel(skb, &label))
		return;
	if (icsk->icsk_ca_state != TCP_CA_Loss && label != icsk->icsk_ack.lrcv_flowlabel && sk_txhash_repath(sk))
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPDUPLICATEDATAREHASH);
	icsk->icsk_ack.lrcv_flowlabel = label;
}

void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int lss = icsk->icsk_ack.last_seg_size;
	unsigned int len;

	icsk->icsk_ack.last_seg_size = 0;
	len = skb_shinfo(skb)->gso_size ?: skb->len;
	if (len >= icsk->icsk_ack.rcv_mss) {
		if (len != icsk->icsk_ack.rcv_mss) {
			u64 val = (u64)skb->len << TCP_RMEM_TO_WIN_SCALE;
			u8 old_ratio = tp->scaling_ratio;

			val /= skb->truesize;
			tp->scaling_ratio = val ? (u8)min(val, (u64)U8_MAX) : 1;
			if (old_ratio != tp->scaling_ratio) {
				tp->window_clamp = (u32)tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf));
				if ((u32)tp->rcvq_space.space > tp->window_clamp)
					tp->rcvq_space.space = (int)tp->window_clamp;
			}
		}
		icsk->icsk_ack.rcv_mss = (u16)min(len, (unsigned int)tp->advmss);
		if (unlikely(len > icsk->icsk_ack.rcv_mss + (unsigned int)MAX_TCP_OPTION_SPACE)) {
			struct net_device *dev;

			rcu_read_lock();
			dev = dev_get_by_index_rcu(sock_net(sk), skb->skb_iif);
			pr_warn_once("TCP: %s: Driver has suspect GRO implementation, TCP performance may be "
				     "compromised.\n",
				     dev ? dev->name : "Unknown driver");
			rcu_read_unlock();
		}
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH)
			icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
		return;
	}
	len += (unsigned int)(skb->data - skb_transport_header(skb));
	if (len >= TCP_MSS_DEFAULT + sizeof(struct tcphdr) ||
	    (len >= TCP_MIN_MSS + sizeof(struct tcphdr) &&
	     !(tcp_flag_word(tcp_hdr(skb)) & tcp_flag_word_bits(TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG)))) {
		/* A run of equal small segments is the peer's real MSS. */
		len -= tp->tcp_header_len;
		icsk->icsk_ack.last_seg_size = (u16)len;
		if (len == lss) {
			icsk->icsk_ack.rcv_mss = (u16)len;
			return;
		}
	}
	if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
	icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

void tcp_rcv_space_adjust(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 copied;
	s64 time;

	tcp_mstamp_refresh(tp);
	time = (s64)(tp->tcp_mstamp - tp->rcvq_space.time);
	if (time < 0)
		time = 0;
	if (time < (s64)(tp->rcv_rtt_est.rtt_us >> 3) || tp->rcv_rtt_est.rtt_us == 0)
		return;

	copied = (tp->copied_seq - tp->rcvq_space.seq) - (tp->rcv_nxt - tp->copied_seq);
	if ((s32)copied > 0 && (s32)copied > tp->rcvq_space.space) {
		if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_moderate_rcvbuf) &&
		    !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
			u64 rcvwin = ((u64)copied << 1) + 16ULL * tp->advmss;
			u64 grow = rcvwin * (copied - (u32)tp->rcvq_space.space) / (u32)max(tp->rcvq_space.space, 1);

			rcvwin += grow << 1;
			u64 need = (rcvwin << TCP_RMEM_TO_WIN_SCALE) / (tp->scaling_ratio ?: 1);
			u64 rcvbuf = min(need, (u64)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]));
			if (rcvbuf > (u64)sk->sk_rcvbuf) {
				WRITE_ONCE(sk->sk_rcvbuf, (int)rcvbuf);
				WRITE_ONCE(tp->window_clamp, (u32)tcp_win_from_space(sk, (s64)rcvbuf));
			}
		}
		tp->rcvq_space.space = (int)copied;
	}
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = tp->tcp_mstamp;
}

void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (unlikely(th->urg)) {
		u32 ptr = ntohs(th->urg_ptr);

		if (ptr && !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_stdurg))
			ptr--;
		ptr += ntohl(th->seq);
		/* Behind the reader, already passed, or not newer than the
		 * pending mark: nothing new. */
		if (!(after(tp->copied_seq, ptr) || before(ptr, tp->rcv_nxt) ||
		      (tp->urg_data && !after(ptr, tp->urg_seq)))) {
			sk_send_sigurg(sk);
			/* An unread urgent byte at the read position is
			 * stepped over, so the reader does not stall on it. */
			if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
			    tp->copied_seq != tp->rcv_nxt) {
				struct sk_buff *head = skb_peek(&sk->sk_receive_queue);

				WRITE_ONCE(tp->copied_seq, tp->copied_seq + 1);
				if (head && !before(tp->copied_seq, TCP_SKB_CB(head)->end_seq))
					tcp_eat_recv_skb(sk, head);
			}
			WRITE_ONCE(tp->urg_data, TCP_URG_NOTYET);
			WRITE_ONCE(tp->urg_seq, ptr);
			tp->pred_flags = 0;
		}
	}
	if (unlikely(tp->urg_data == TCP_URG_NOTYET)) {
		u32 ptr = tp->urg_seq - ntohl(th->seq) + (th->doff * 4) - th->syn;

		if (ptr < skb->len) {
			u8 tmp;

			if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
				BUG();
			WRITE_ONCE(tp->urg_data, TCP_URG_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk);
		}
	}
}

bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	enum skb_drop_reason reason;

	if (tcp_fast_parse_options(net, skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_fails(sk, skb)) {
		if (!th->rst) {
			if (unlikely(th->syn))
				goto syn_challenge;
			NET_INC_STATS(net, KORVU_MIB_PAWSESTABREJECTED);
			tcp_send_dupack_oow(sk, skb, KORVU_MIB_TCPACKSKIPPEDPAWS);
			reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
			goto discard;
		}
		/* Resets are taken without the replay check. */
	}

	reason = tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
	if (reason) {
		if (!th->rst) {
			if (th->syn)
				goto syn_challenge;
			tcp_send_dupack_oow(sk, skb, KORVU_MIB_TCPACKSKIPPEDSEQ);
		} else if (tcp_reset_seq_closing(sk, TCP_SKB_CB(skb)->seq)) {
			goto reset;
		}
		goto discard;
	}

	if (th->rst) {
		const u32 seq = TCP_SKB_CB(skb)->seq;
		bool exact = seq == tp->rcv_nxt || tcp_reset_seq_closing(sk, seq);

		if (!exact && tp->rx_opt.sack_ok && tp->rx_opt.num_sacks > 0) {
			/* A peer may reset at the right edge of what the
			 * selective ACKs said is held. */
			u32 max_sack = tp->selective_acks[0].end_seq;
			for (int i = 1; i < tp->rx_opt.num_sacks; ++i)
				if (after(tp->selective_acks[i].end_seq, max_sack))
					max_sack = tp->selective_acks[i].end_seq;
			exact = seq == max_sack;
		}
		if (exact)
			goto reset;
		/* In the window but not exact: ask the peer to prove it. */
		if (tp->syn_fastopen && !tp->data_segs_in && sk->sk_state == TCP_ESTABLISHED)
			tcp_fastopen_active_disable(sk);
		tcp_send_challenge_ack(sk);
		reason = SKB_DROP_REASON_TCP_RESET;
		goto discard;
	}

	if (th->syn) {
		/* A retransmitted SYN-ACK's ACK to this side's SYN-ACK on a
		 * fast-open child is the one SYN let through. */
		if (sk->sk_state == TCP_SYN_RECV && sk->sk_socket && th->ack &&
		    TCP_SKB_CB(skb)->seq + 1 == TCP_SKB_CB(skb)->end_seq &&
		    TCP_SKB_CB(skb)->seq + 1 == tp->rcv_nxt && TCP_SKB_CB(skb)->ack_seq == tp->snd_nxt)
			goto pass;
	syn_challenge:
		if (syn_inerr)
			TCP_INC_STATS(net, TCP_MIB_INERRS);
		NET_INC_STATS(net, KORVU_MIB_TCPSYNCHALLENGE);
		tcp_send_challenge_ack(sk);
		reason = SKB_DROP_REASON_TCP_INVALID_SYN;
		goto discard;
	}
pass:
	/* Until BPF control groups: no socket-operations program parses
	 * header options. */
	return true;

discard:
	tcp_drop_reason(sk, skb, reason);
	return false;

reset:
	tcp_reset(sk, skb);
	__kfree_skb(skb);
	return false;
}

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int len = skb->len;

	tcp_mstamp_refresh(tp);
	if (unlikely(!rcu_access_pointer(sk->sk_rx_dst))) {
		const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;
		if (af && af->sk_rx_dst_set)
			af->sk_rx_dst_set(sk, skb);
		else
			inet_sk_rx_dst_set(sk, skb);
	}
	tp->rx_opt.saw_tstamp = 0;

	/* Header prediction: the expected header shape, the next sequence
	 * number, and an ACK for nothing not yet sent. */
	if ((tcp_flag_word(th) & htonl(TCP_HP_BITS)) == tp->pred_flags &&
	    TCP_SKB_CB(skb)->seq == tp->rcv_nxt && !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
		const unsigned int tcp_header_len = tp->tcp_header_len;

		if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			if (!tcp_parse_aligned_timestamp(tp, th))
				goto slow_path;
			if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		}

		if (len <= tcp_header_len) {
			if (len == tcp_header_len) {
				if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->rcv_wup)
					tcp_store_ts_recent(tp);
				tcp_ack(sk, skb, 0);
				__kfree_skb(skb);
				tcp_data_snd_check(sk);
				tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
				return;
			}
			TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
			reason = SKB_DROP_REASON_PKT_TOO_SMALL;
			goto discard;
		}

		bool fragstolen = false;
		if (tcp_checksum_complete(skb))
			goto csum_error;
		if ((int)skb->truesize > sk->sk_forward_alloc)
			goto step5;
		if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
			tcp_store_ts_recent(tp);
		tcp_rcv_rtt_measure_ts(sk, skb);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPHPHITS);
		skb_dst_drop(skb);
		/* Until IPsec: no security path to reset. */
		__skb_pull(skb, tcp_header_len);
		int eaten = tcp_queue_rcv(sk, skb, &fragstolen);
		tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
			tcp_ack(sk, skb, ACKF_DATA);
			tcp_data_snd_check(sk);
			if (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED)
				__tcp_ack_snd_check(sk, 0);
		} else {
			tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
			__tcp_ack_snd_check(sk, 0);
		}
		if (eaten)
			kfree_skb_partial(skb, fragstolen);
		tcp_data_ready(sk);
		return;
	}

slow_path:
	if (len < (unsigned int)th->doff * 4 || tcp_checksum_complete(skb))
		goto csum_error;
	if (!th->ack && !th->rst && !th->syn) {
		reason = SKB_DROP_REASON_TCP_FLAGS;
		goto discard;
	}
	if (!tcp_validate_incoming(sk, skb, th, 1))
		return;

step5: {
	int r = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT);
	if (r < 0) {
		reason = (enum skb_drop_reason)-r;
		goto discard;
	}
}
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	tcp_data_snd_check(sk);
	if (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED)
		__tcp_ack_snd_check(sk, 1);
	return;

csum_error:
	reason = SKB_DROP_REASON_TCP_CSUM;
	trace_tcp_bad_csum(skb);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_CSUMERRORS);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
discard:
	tcp_drop_reason(sk, skb, reason);
}

} // extern "C"
