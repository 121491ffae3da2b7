/* What a connection reports of itself: the connection-information record
 * of the TCP_INFO option and socket diagnostics, and the statistics that
 * come with a transmit time stamp. Both share the totals of the
 * time-in-state chronographs.
 *
 * tcp_get_info reads the listener fields and the pacing rates without the
 * socket lock; everything else under it, taken in its fast form. The
 * time-stamp statistics are read without the lock on the transmit
 * completion path.
 */
#include <korvu/inet_connection_sock.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/math64.h>
#include <korvu/netlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/ip.h>

namespace {

// tcp_ack tests this same bit as a bare 1 before it accepts an ECE mark, so the two must stay
// equal.
constexpr u8 TCPI_OPT_ECN_BIT = 1;  /* ecn_flags: negotiated */
constexpr u8 TCPI_ECN_SEEN_BIT = 8; /* ecn_flags: a congestion mark came */

/* Bytes per second delivered in the last sample, or 0 without one. */
u64 tcp_compute_delivery_rate(const struct tcp_sock *tp)
{
	u32 rate = tp->rate_delivered;
	u32 intv = tp->rate_interval_us;
	u64 rate64 = 0;

	// Either value at zero means no usable sample; a zero interval would also divide by zero
	// below.
	if (rate && intv) {
		// The cast widens the product before it can overflow: 10 segments of 1460 bytes times
		// 1,000,000 is 14,600,000,000, beyond 32 bits. Over 20,000 us that gives 730,000 bytes per
		// second.
		rate64 = (u64)rate * tp->mss_cache * USEC_PER_SEC;
		rate64 /= intv;
	}
	return rate64;
}

// Unsigned subtraction survives the wrap of the 32-bit jiffies: stamp 0xFFFFFFF0 and now 0x10 are
// 32 jiffies apart.
u32 ms_since(u32 stamp, u32 now) { return jiffies_to_msecs(now - stamp); }

u32 tcp_now_ms(void) { return (u32)(ktime_get_ns() / NSEC_PER_MSEC); }

/* Without alignment padding: this machine reads 64-bit values anywhere. */
void put_u64(struct sk_buff *skb, int type, u64 v) { nla_put(skb, type, sizeof(v), &v); }

} // namespace

extern "C" {

// Writes just three fields of info and reads none, so a caller may pass a record it has not
// cleared.
void tcp_get_info_chrono_stats(const struct tcp_sock *tp, struct tcp_info *info)
{
	u64 stats[__TCP_CHRONO_MAX], total = 0;
	enum tcp_chrono i;

	for (i = TCP_CHRONO_BUSY; i < __TCP_CHRONO_MAX; i = (enum tcp_chrono)(i + 1)) {
		// chrono_stat has no slot for the idle type below TCP_CHRONO_BUSY, hence the index shifted
		// by one.
		stats[i] = tp->chrono_stat[i - 1];
		// The chronograph now running has not yet stored its current stretch, so the time since
		// chrono_start is added to the copy; the socket itself is not changed.
		if (i == tp->chrono_type)
			stats[i] += (u32)jiffies - tp->chrono_start;
		stats[i] *= USEC_PER_SEC / HZ;
		total += stats[i];
	}
	// Busy time is the sum of all types, the limited ones included, because one type runs at a
	// time. With 40 ms plain busy, 10 ms window-limited and 5 ms buffer-limited it reports 55 ms.
	info->tcpi_busy_time = total;
	info->tcpi_rwnd_limited = stats[TCP_CHRONO_RWND_LIMITED];
	info->tcpi_sndbuf_limited = stats[TCP_CHRONO_SNDBUF_LIMITED];
}

void tcp_get_info(struct sock *sk, struct tcp_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned long rate;
	u32 now;
	u64 rate64;
	bool slow;

	// The early returns below rely on this to leave the remaining fields zero, and so do the
	// option bits, which are only ORed in.
	memset(info, 0, sizeof(*info));
	if (sk->sk_type != SOCK_STREAM)
		return;

	info->tcpi_state = (u8)inet_sk_state_load(sk);

	/* Read once: the pacing rates may change meanwhile. */
	rate = READ_ONCE(sk->sk_pacing_rate);
	// All ones must stay all ones in 64 bits. Where long has 32 bits, plain widening would turn it
	// into a finite rate of 4294967295.
	rate64 = (rate != ~0UL) ? rate : ~0ULL;
	info->tcpi_pacing_rate = rate64;
	rate = READ_ONCE(sk->sk_max_pacing_rate);
	rate64 = (rate != ~0UL) ? rate : ~0ULL;
	info->tcpi_max_pacing_rate = rate64;

	info->tcpi_reordering = tp->reordering;
	info->tcpi_snd_cwnd = tcp_snd_cwnd(tp);

	// Listeners reuse two fields that otherwise count segments, and return before the socket lock
	// is taken.
	if (info->tcpi_state == TCP_LISTEN) {
		/* The queue of children waiting for accept, and its bound. */
		info->tcpi_unacked = READ_ONCE(sk->sk_ack_backlog);
		info->tcpi_sacked = READ_ONCE(sk->sk_max_ack_backlog);
		return;
	}

	// The result tells which form of the lock was taken and must reach unlock_sock_fast unchanged.
	// There must be no return between the two.
	slow = lock_sock_fast(sk);

	info->tcpi_ca_state = icsk->icsk_ca_state;
	info->tcpi_retransmits = icsk->icsk_retransmits;
	info->tcpi_probes = icsk->icsk_probes_out;
	info->tcpi_backoff = icsk->icsk_backoff;

	if (tp->rx_opt.tstamp_ok)
		info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
	if (tp->rx_opt.sack_ok)
		info->tcpi_options |= TCPI_OPT_SACK;
	// The shifts are reported only when scaling was negotiated; otherwise they stay zero.
	if (tp->rx_opt.wscale_ok) {
		info->tcpi_options |= TCPI_OPT_WSCALE;
		info->tcpi_snd_wscale = tp->rx_opt.snd_wscale;
		info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale;
	}
	if (tp->ecn_flags & TCPI_OPT_ECN_BIT)
		info->tcpi_options |= TCPI_OPT_ECN;
	if (tp->ecn_flags & TCPI_ECN_SEEN_BIT)
		info->tcpi_options |= TCPI_OPT_ECN_SEEN;
	if (tp->syn_data_acked)
		info->tcpi_options |= TCPI_OPT_SYN_DATA;
	if (tp->tcp_usec_ts)
		info->tcpi_options |= TCPI_OPT_USEC_TS;

	info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
	info->tcpi_ato = jiffies_to_usecs(min(icsk->icsk_ack.ato, tcp_delack_max(sk)));
	info->tcpi_snd_mss = tp->mss_cache;
	info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;

	info->tcpi_unacked = tp->packets_out;
	info->tcpi_sacked = tp->sacked_out;

	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;

	// One reading of the clock serves all three ages, so they can be compared with each other.
	now = (u32)jiffies;
	info->tcpi_last_data_sent = ms_since(tp->lsndtime, now);
	info->tcpi_last_data_recv = ms_since(icsk->icsk_ack.lrcvtime, now);
	info->tcpi_last_ack_recv = ms_since(tp->rcv_tstamp, now);

	info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
	info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
	// srtt_us is kept at 8 times its value and mdev_us at 4 times. After a first sample of 10,000
	// us, tcp_rtt_estimator holds 80,000 and 20,000, reported here as 10,000 and 5,000.
	info->tcpi_rtt = tp->srtt_us >> 3;
	info->tcpi_rttvar = tp->mdev_us >> 2;
	info->tcpi_snd_ssthresh = tp->snd_ssthresh;
	info->tcpi_advmss = tp->advmss;

	info->tcpi_rcv_rtt = tp->rcv_rtt_est.rtt_us >> 3;
	info->tcpi_rcv_space = (u32)tp->rcvq_space.space;

	info->tcpi_total_retrans = tp->total_retrans;

	info->tcpi_bytes_acked = tp->bytes_acked;
	info->tcpi_bytes_received = tp->bytes_received;
	// The signed difference copes with sequence wrap: write_seq 0x100 and snd_nxt 0xFFFFFF00 give
	// 512. A negative one is reported as 0.
	info->tcpi_notsent_bytes = max_t(int, 0, (int)(tp->write_seq - tp->snd_nxt));
	tcp_get_info_chrono_stats(tp, info);

	info->tcpi_segs_out = tp->segs_out;
	info->tcpi_segs_in = READ_ONCE(tp->segs_in);

	info->tcpi_min_rtt = minmax_get(&tp->rtt_min);
	info->tcpi_data_segs_in = tp->data_segs_in;
	info->tcpi_data_segs_out = tp->data_segs_out;

	info->tcpi_delivery_rate_app_limited = tp->rate_app_limited ? 1 : 0;
	info->tcpi_delivery_rate = tcp_compute_delivery_rate(tp);
	info->tcpi_delivered = tp->delivered;
	info->tcpi_delivered_ce = tp->delivered_ce;
	info->tcpi_bytes_sent = tp->bytes_sent;
	info->tcpi_bytes_retrans = tp->bytes_retrans;
	info->tcpi_dsack_dups = tp->dsack_dups;
	info->tcpi_reord_seen = tp->reord_seen;
	info->tcpi_rcv_ooopack = tp->rcv_ooopack;
	info->tcpi_snd_wnd = tp->snd_wnd;
	info->tcpi_rcv_wnd = tp->rcv_wnd;
	info->tcpi_rehash = tp->plb_rehash + tp->timeout_rehash;
	info->tcpi_fastopen_client_fail = tp->fastopen_client_fail;

	info->tcpi_total_rto = tp->total_rto;
	info->tcpi_total_rto_recoveries = tp->total_rto_recoveries;
	info->tcpi_total_rto_time = tp->total_rto_time;
	// A nonzero stamp marks a timeout episode still open; its time so far is added to the total.
	// The stamp must come from the same millisecond clock as tcp_now_ms.
	if (tp->rto_stamp)
		info->tcpi_total_rto_time += tcp_now_ms() - tp->rto_stamp;

	unlock_sock_fast(sk, slow);
}

// Returns a new buffer that the caller must free, or null when allocation fails.
struct sk_buff *tcp_get_timestamping_opt_stats(const struct sock *sk, const struct sk_buff *orig_skb,
					       const struct sk_buff *ack_skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *stats;
	struct tcp_info info;
	unsigned long rate;
	u64 rate64;

	// The attributes fill this size exactly, each padded to 4 bytes after a 4-byte header: ten of
	// 64 bits take 120 bytes, and the seventeen smaller ones 8 each, 136. Enlarge it when adding
	// one, since the results of the puts are not checked.
	stats = alloc_skb(256, GFP_ATOMIC);
	if (!stats)
		return nullptr;

	// info is not cleared, so only the three fields this call fills may be read from it.
	tcp_get_info_chrono_stats(tp, &info);
	put_u64(stats, TCP_NLA_BUSY, info.tcpi_busy_time);
	put_u64(stats, TCP_NLA_RWND_LIMITED, info.tcpi_rwnd_limited);
	put_u64(stats, TCP_NLA_SNDBUF_LIMITED, info.tcpi_sndbuf_limited);
	put_u64(stats, TCP_NLA_DATA_SEGS_OUT, tp->data_segs_out);
	put_u64(stats, TCP_NLA_TOTAL_RETRANS, tp->total_retrans);

	rate = READ_ONCE(sk->sk_pacing_rate);
	rate64 = (rate != ~0UL) ? rate : ~0ULL;
	put_u64(stats, TCP_NLA_PACING_RATE, rate64);
	put_u64(stats, TCP_NLA_DELIVERY_RATE, tcp_compute_delivery_rate(tp));

	nla_put_u32(stats, TCP_NLA_SND_CWND, tcp_snd_cwnd(tp));
	nla_put_u32(stats, TCP_NLA_REORDERING, tp->reordering);
	nla_put_u32(stats, TCP_NLA_MIN_RTT, minmax_get(&tp->rtt_min));

	nla_put_u8(stats, TCP_NLA_RECUR_RETRANS, READ_ONCE(inet_csk(sk)->icsk_retransmits));
	// The double negation matters because the value is cut to 8 bits: a plain 256 would become 0.
	nla_put_u8(stats, TCP_NLA_DELIVERY_RATE_APP_LMT, !!tp->rate_app_limited);
	nla_put_u32(stats, TCP_NLA_SND_SSTHRESH, tp->snd_ssthresh);
	nla_put_u32(stats, TCP_NLA_DELIVERED, tp->delivered);
	nla_put_u32(stats, TCP_NLA_DELIVERED_CE, tp->delivered_ce);

	// Counted from snd_una, so sent but unacknowledged bytes are included, unlike
	// TCP_NLA_BYTES_NOTSENT below. With snd_una 1000, snd_nxt 4000 and write_seq 9000 the two
	// report 8000 and 5000.
	nla_put_u32(stats, TCP_NLA_SNDQ_SIZE, (u32)max_t(int, 0, (int)(tp->write_seq - tp->snd_una)));
	nla_put_u8(stats, TCP_NLA_CA_STATE, inet_csk(sk)->icsk_ca_state);

	put_u64(stats, TCP_NLA_BYTES_SENT, tp->bytes_sent);
	put_u64(stats, TCP_NLA_BYTES_RETRANS, tp->bytes_retrans);
	nla_put_u32(stats, TCP_NLA_DSACK_DUPS, tp->dsack_dups);
	nla_put_u32(stats, TCP_NLA_REORD_SEEN, tp->reord_seen);
	nla_put_u32(stats, TCP_NLA_SRTT, tp->srtt_us >> 3);
	nla_put_u16(stats, TCP_NLA_TIMEOUT_REHASH, tp->timeout_rehash);
	nla_put_u32(stats, TCP_NLA_BYTES_NOTSENT, (u32)max_t(int, 0, (int)(tp->write_seq - tp->snd_nxt)));
	put_u64(stats, TCP_NLA_EDT, (u64)orig_skb->skb_mstamp_ns);
	// Without an ACK buffer the attribute is left out altogether; an ACK of another protocol
	// reports 0.
	if (ack_skb && ack_skb->protocol == htons(ETH_P_IP))
		nla_put_u8(stats, TCP_NLA_TTL, ((const struct iphdr *)skb_network_header(ack_skb))->ttl);
	else if (ack_skb && ack_skb->protocol == htons(ETH_P_IPV6))
		/* The hop limit is byte 7 of the IPv6 header. */
		nla_put_u8(stats, TCP_NLA_TTL, skb_network_header(ack_skb)[7]);
	else if (ack_skb)
		nla_put_u8(stats, TCP_NLA_TTL, 0);

	nla_put_u32(stats, TCP_NLA_REHASH, tp->timeout_rehash + tp->plb_rehash);
	return stats;
}

} // extern "C"
