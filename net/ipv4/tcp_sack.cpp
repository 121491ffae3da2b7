/* The SACK scoreboard: the SACK blocks of an incoming ACK mark the
 * buffers of the retransmission queue the peer holds, D-SACK blocks
 * report duplicates (and so spurious retransmissions), and newly SACKed
 * data is shifted into an already SACKed neighbour so the queue stays
 * about as long as the number of holes.
 *
 * The marks live in each buffer's sacked byte; sacked_out, lost_out and
 * retrans_out count segments so marked. recv_sack_cache remembers the
 * previous ACK's blocks, so a growing block is walked only over its new
 * part. Runs inside ACK processing with the socket owned. */
#include <korvu/net_namespace.h>
#include <korvu/rbtree.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/unaligned.h>

namespace {

/* The smallest segment size a buffer may be cut into. */
constexpr unsigned int TCP_MIN_GSO_SIZE = 8;
/* The largest buffer a shift may build: its segment count must fit 16
 * bits at the smallest segment size. */
constexpr unsigned int TCP_SHIFT_MAX_LEN = 65535U * TCP_MIN_GSO_SIZE;
static_assert(TCP_SHIFT_MAX_LEN == 524280);

constexpr int TCP_NUM_SACKS = 4;
constexpr int TCPOLEN_SACK_BASE = 2;
/* In rx_opt.sack_ok: the peer sent a D-SACK. */
constexpr u8 TCP_DSACK_SEEN = 4;

struct tcp_sack_block_wire {
	__be32 start_seq;
	__be32 end_seq;
};

inline struct sk_buff *rb_to_skb(struct rb_node *node) { return rb_entry_safe(node, struct sk_buff, rbnode); }
inline struct sk_buff *skb_rb_prev(struct sk_buff *skb) { return rb_to_skb(rb_prev(&skb->rbnode)); }
/* Only page data moves between buffers. */
inline bool skb_can_shift(const struct sk_buff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }
inline void tcp_skb_pcount_add(struct sk_buff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = (u16)(TCP_SKB_CB(skb)->tcp_gso_segs + segs); }

inline u32 seg_seq(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->seq; }
inline u32 seg_end(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->end_seq; }

void tcp_advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
	tcp_sk(sk)->highest_sack = skb_rb_next(skb);
}

u32 tcp_skb_seglen(const struct sk_buff *skb)
{
	return tcp_skb_pcount(skb) == 1 ? skb->len : (u32)tcp_skb_mss(skb);
}

/* Whether the block is one the peer may honestly send: within what was
 * sent, and below snd_una only as a D-SACK of data still undoable. */
bool tcp_is_sackblock_valid(const struct tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
	if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->snd_nxt))
		return false;
	if (after(start_seq, tp->snd_una))
		return true;
	if (!is_dsack || !tp->undo_marker)
		return false;
	if (after(end_seq, tp->snd_una))
		return false;
	if (!before(start_seq, tp->undo_marker))
		return true;
	if (!after(end_seq, tp->undo_marker))
		return false;
	/* Straddling undo_marker: never longer than a window. */
	return !before(start_seq, end_seq - tp->max_window);
}

/* Whether the first block is a D-SACK, and if so whether to believe it. */
bool tcp_check_dsack(struct sock *sk, const struct sk_buff *ack_skb, const struct tcp_sack_block_wire *sp,
		     int num_sacks, u32 prior_snd_una, struct tcp_sacktag_state *state)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 start_seq_0 = ntohl(sp[0].start_seq);
	const u32 end_seq_0 = ntohl(sp[0].end_seq);
	u32 dup_segs;

	if (before(start_seq_0, TCP_SKB_CB(ack_skb)->ack_seq)) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPDSACKRECV);
	} else if (num_sacks > 1) {
		const u32 end_seq_1 = ntohl(sp[1].end_seq);
		const u32 start_seq_1 = ntohl(sp[1].start_seq);

		if (after(end_seq_0, end_seq_1) || before(start_seq_0, start_seq_1))
			return false;
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPDSACKOFORECV);
	} else {
		return false;
	}

	dup_segs = 1;
	if (!before(start_seq_0, end_seq_0) || end_seq_0 - start_seq_0 > tp->max_window)
		goto dubious;
	if (end_seq_0 - start_seq_0 > tp->mss_cache)
		dup_segs = DIV_ROUND_UP(end_seq_0 - start_seq_0, tp->mss_cache);
	tp->dsack_dups += dup_segs;
	if (tp->dsack_dups > tp->total_retrans)
		goto dubious;

	/* A D-SACK of the loss probe alone says the probe was needless. */
	if (dup_segs == 1 && tp->tlp_high_seq && end_seq_0 == tp->tlp_high_seq)
		state->flag |= ACKF_DSACK_TLP;
	tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
	if (tp->reord_seen && !(state->flag & ACKF_DSACK_TLP))
		tp->rack.dsack_seen = 1;
	state->flag |= ACKF_DSACKING_ACK;
	state->sack_delivered += dup_segs;
	NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPDSACKRECVSEGS, dup_segs);

	if (tp->undo_marker && tp->undo_retrans > 0 && !after(end_seq_0, prior_snd_una) &&
	    after(end_seq_0, tp->undo_marker))
		tp->undo_retrans = max_t(int, 0, tp->undo_retrans - (int)dup_segs);
	return true;

dubious:
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPDSACKIGNOREDDUBIOUS);
	return false;
}

/* The buffer holding seq, by the sequence tree. */
struct sk_buff *tcp_sacktag_bsearch(struct sock *sk, u32 seq)
{
	struct rb_node *parent, **p = &sk->tcp_rtx_queue.rb_node;

	while (*p) {
		parent = *p;
		struct sk_buff *skb = rb_to_skb(parent);
		if (before(seq, seg_seq(skb))) {
			p = &parent->rb_left;
			continue;
		}
		if (!before(seq, seg_end(skb))) {
			p = &parent->rb_right;
			continue;
		}
		return skb;
	}
	return nullptr;
}

struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk, u32 skip_to_seq)
{
	if (skb && after(seg_seq(skb), skip_to_seq))
		return skb;
	return tcp_sacktag_bsearch(sk, skip_to_seq);
}

struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk, struct tcp_sack_block *next_dup,
					 struct tcp_sacktag_state *state, u32 skip_to_seq)
{
	if (!next_dup)
		return skb;
	if (before(next_dup->start_seq, skip_to_seq)) {
		skb = tcp_sacktag_skip(skb, sk, next_dup->start_seq);
		skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
	}
	return skb;
}

bool tcp_sack_cache_ok(const struct tcp_sock *tp, const struct tcp_sack_block *cache)
{
	return cache < tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
}


/* Tries to move the part of skb inside [start_seq, end_seq) into its
 * SACKed predecessor. Returns the predecessor on success, NULL when
 * nothing was to be done, or an error pointer to fall back to tagging. */
struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
				   u32 start_seq, u32 end_seq, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev;
	int mss, pcount = 0, len;
	u32 in_sack;

	/* A retransmission not known lost must keep its own marks. */
	if (!dup_sack && (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_RETRANS)
		goto fallback;
	if (!skb_can_shift(skb))
		goto fallback;
	if (!after(seg_end(skb), tp->snd_una))
		goto fallback;

	prev = skb_rb_prev(skb);
	if (!prev)
		goto fallback;
	if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
		goto fallback;
	if (!tcp_skb_can_collapse(prev, skb))
		goto fallback;

	in_sack = !after(start_seq, seg_seq(skb)) && !before(end_seq, seg_end(skb));
	if (in_sack) {
		len = (int)skb->len;
		pcount = tcp_skb_pcount(skb);
		mss = (int)tcp_skb_seglen(skb);
		/* Only whole segments of one size join a buffer. */
		if (mss != (int)tcp_skb_seglen(prev))
			goto fallback;
	} else {
		if (!after(seg_end(skb), start_seq))
			goto noop;
		/* A head part only: a block starting inside falls back. */
		if (tcp_skb_pcount(skb) <= 1)
			goto noop;
		in_sack = !after(start_seq, seg_seq(skb));
		if (!in_sack)
			goto fallback;
		len = (int)(end_seq - seg_seq(skb));
		mss = tcp_skb_mss(skb);
		if (mss != (int)tcp_skb_seglen(prev))
			goto fallback;
		if (len == mss) {
			pcount = 1;
		} else if (len < mss) {
			goto noop;
		} else {
			pcount = len / mss;
			len = pcount * mss;
		}
	}

	/* Never shift what snd_una already covers. */
	if (!after(seg_seq(skb) + (u32)len, tp->snd_una))
		goto fallback;
	if (!tcp_skb_shift(prev, skb, pcount, len))
		goto fallback;
	if (!tcp_shifted_skb(sk, prev, skb, state, (unsigned int)pcount, len, mss, dup_sack))
		goto out;

	/* Eaten whole: a following exactly SACKed buffer fills the hole. */
	skb = skb_rb_next(prev);
	if (!skb)
		goto out;
	if (!skb_can_shift(skb) || ((TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED) ||
	    (mss != (int)tcp_skb_seglen(skb)))
		goto out;
	if (!tcp_skb_can_collapse(prev, skb))
		goto out;
	len = (int)skb->len;
	pcount = tcp_skb_pcount(skb);
	if (tcp_skb_shift(prev, skb, pcount, len))
		tcp_shifted_skb(sk, prev, skb, state, (unsigned int)pcount, len, mss, false);
out:
	return prev;

noop:
	return nullptr;

fallback:
	NET_INC_STATS(sock_net(sk), KORVU_MIB_SACKSHIFTFALLBACK);
	return (struct sk_buff *)ERR_PTR(-EINVAL);
}

} // namespace

extern "C" {

int tcp_skb_shift(struct sk_buff *to, struct sk_buff *from, int pcount, int shiftlen)
{
	if (unlikely(to->len + (unsigned int)shiftlen >= TCP_SHIFT_MAX_LEN))
		return 0;
	/* Segment counts are 16 bits. */
	if (unlikely(tcp_skb_pcount(to) + pcount > 65535))
		return 0;
	return skb_shift(to, from, shiftlen);
}

void tcp_skb_collapse_tstamp(struct sk_buff *skb, const struct sk_buff *next_skb)
{
	const struct skb_shared_info *next = skb_shinfo(next_skb);

	if (unlikely((next->tx_flags & SKBTX_ANY_TSTAMP) || TCP_SKB_CB(next_skb)->txstamp_ack)) {
		skb_shinfo(skb)->tx_flags |= next->tx_flags & SKBTX_ANY_TSTAMP;
		skb_shinfo(skb)->tskey = next->tskey;
		TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
	}
}

void tcp_rtx_queue_unlink_and_free(struct sk_buff *skb, struct sock *sk)
{
	list_del(&skb->tcp_tsorted_anchor);
	/* The link shares its words with the route and destructor. */
	memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
	rb_erase(&skb->rbnode, &sk->tcp_rtx_queue);
	sk_wmem_queued_add(sk, -(int)skb->truesize);
	if (!skb_zcopy_pure(skb))
		sk_mem_uncharge(sk, (int)skb->truesize);
	else
		sk_mem_uncharge(sk, (int)SKB_TRUESIZE(skb_end_offset(skb)));
	__kfree_skb(skb);
}

u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
		   int dup_sack, int pcount, u64 xmit_time)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (dup_sack && (sacked & TCPCB_RETRANS)) {
		if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
			tp->undo_retrans = max_t(int, 0, tp->undo_retrans - pcount);
		if ((sacked & TCPCB_SACKED_ACKED) && before(start_seq, state->reord))
			state->reord = start_seq;
	}

	/* About to be freed by the cumulative part. */
	if (!after(end_seq, tp->snd_una))
		return sacked;

	if (!(sacked & TCPCB_SACKED_ACKED)) {
		tcp_rack_advance(tp, sacked, end_seq, xmit_time);

		if (sacked & TCPCB_SACKED_RETRANS) {
			/* A retransmission SACKed: counted once it is known
			 * lost, otherwise its own mark stays. */
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
				tp->lost_out -= (u32)pcount;
				tp->retrans_out -= (u32)pcount;
			}
		} else {
			if (!(sacked & TCPCB_RETRANS)) {
				/* An original SACKed below the highest one: the
				 * network reordered. */
				if (before(start_seq, tcp_highest_sack_seq(tp)) && before(start_seq, state->reord))
					state->reord = start_seq;
				if (!after(end_seq, tp->high_seq))
					state->flag |= ACKF_ORIG_SACK_ACKED;
				if (state->first_sackt == 0)
					state->first_sackt = xmit_time;
				state->last_sackt = xmit_time;
			}
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~TCPCB_LOST;
				tp->lost_out -= (u32)pcount;
			}
		}

		sacked |= TCPCB_SACKED_ACKED;
		state->flag |= ACKF_DATA_SACKED;
		tp->sacked_out += (u32)pcount;
		state->sack_delivered += (u32)pcount;

		/* The lost-count hint counts segments below its buffer. */
		if (tp->lost_skb_hint && before(start_seq, seg_seq(tp->lost_skb_hint)))
			tp->lost_cnt_hint += pcount;
	}

	/* A D-SACK of a retransmission in flight: that copy arrived. */
	if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
		sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= (u32)pcount;
	}
	return sacked;
}

int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
	int err;
	bool in_sack;
	unsigned int pkt_len;
	unsigned int mss;

	in_sack = !after(start_seq, seg_seq(skb)) && !before(end_seq, seg_end(skb));

	if (tcp_skb_pcount(skb) > 1 && !in_sack && after(seg_end(skb), start_seq)) {
		mss = (unsigned int)tcp_skb_mss(skb);
		in_sack = !after(start_seq, seg_seq(skb));

		if (!in_sack) {
			pkt_len = start_seq - seg_seq(skb);
			if (pkt_len < mss)
				pkt_len = mss;
		} else {
			pkt_len = end_seq - seg_seq(skb);
			if (pkt_len < mss)
				return -EINVAL;
		}
		/* Whole segments only: round the cut to the buffer's MSS, up
		 * for a block starting inside, down for one ending inside. */
		if (pkt_len > mss) {
			unsigned int new_len = (pkt_len / mss) * mss;
			if (!in_sack && new_len < pkt_len)
				new_len += mss;
			pkt_len = new_len;
		}
		if (pkt_len >= skb->len && !in_sack)
			return 0;
		err = tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, pkt_len, mss, GFP_ATOMIC);
		if (err < 0)
			return err;
	}
	return in_sack;
}

bool tcp_shifted_skb(struct sock *sk, struct sk_buff *prev, struct sk_buff *skb, struct tcp_sacktag_state *state,
		     unsigned int pcount, int shifted, int mss, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 start_seq = seg_seq(skb);
	const u32 end_seq = start_seq + (u32)shifted;

	tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, (int)pcount,
			tcp_skb_timestamp_us(skb));
	tcp_rate_skb_delivered(sk, skb, state->rate);

	if (skb == tp->lost_skb_hint)
		tp->lost_cnt_hint += (int)pcount;

	TCP_SKB_CB(prev)->end_seq += (u32)shifted;
	TCP_SKB_CB(skb)->seq += (u32)shifted;

	tcp_skb_pcount_add(prev, (int)pcount);
	WARN_ON_ONCE(tcp_skb_pcount(skb) < (int)pcount);
	tcp_skb_pcount_add(skb, -(int)pcount);

	/* A buffer of one segment may have had no segment size. */
	if (!TCP_SKB_CB(prev)->tcp_gso_size)
		TCP_SKB_CB(prev)->tcp_gso_size = (u16)mss;
	if (tcp_skb_pcount(skb) <= 1)
		TCP_SKB_CB(skb)->tcp_gso_size = 0;

	TCP_SKB_CB(prev)->sacked |= (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

	if (skb->len > 0) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_SACKSHIFTED);
		return false;
	}

	/* Eaten whole: the hints and marks move to prev. */
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = prev;
	if (skb == tp->lost_skb_hint) {
		tp->lost_skb_hint = prev;
		tp->lost_cnt_hint -= tcp_skb_pcount(prev);
	}
	TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(prev)->eor = TCP_SKB_CB(skb)->eor;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		TCP_SKB_CB(prev)->end_seq++;
	if (skb == tp->highest_sack)
		tcp_advance_highest_sack(sk, skb);

	tcp_skb_collapse_tstamp(prev, skb);
	if (unlikely(TCP_SKB_CB(prev)->tx.delivered_mstamp))
		TCP_SKB_CB(prev)->tx.delivered_mstamp = 0;

	tcp_rtx_queue_unlink_and_free(skb, sk);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_SACKMERGED);
	return true;
}

struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, struct tcp_sack_block *next_dup,
				 struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq, bool dup_sack_in)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tmp;

	for (; skb; skb = skb_rb_next(skb)) {
		int in_sack = 0;
		bool dup_sack = dup_sack_in;

		if (!before(seg_seq(skb), end_seq))
			break;

		if (next_dup && before(seg_seq(skb), next_dup->end_seq)) {
			in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = true;
		}

		/* Shifting when not inside the D-SACK: a hole-free run of
		 * SACKed segments joins one buffer. */
		if (in_sack <= 0) {
			tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
			if (tmp && !IS_ERR(tmp)) {
				if (tmp != skb) {
					skb = tmp;
					continue;
				}
				in_sack = 0;
			} else if (!tmp) {
				in_sack = 0;
			} else {
				in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
			}
		}

		if (unlikely(in_sack < 0))
			break;

		if (in_sack) {
			TCP_SKB_CB(skb)->sacked = tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, seg_seq(skb),
								  seg_end(skb), dup_sack, tcp_skb_pcount(skb),
								  tcp_skb_timestamp_us(skb));
			tcp_rate_skb_delivered(sk, skb, state->rate);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
				list_del_init(&skb->tcp_tsorted_anchor);
			if (!before(seg_seq(skb), tcp_highest_sack_seq(tp)))
				tcp_advance_highest_sack(sk, skb);
		}
	}
	return skb;
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    struct tcp_sacktag_state *state)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned char *ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
	auto *sp_wire = (const struct tcp_sack_block_wire *)(ptr + 2);
	struct tcp_sack_block sp[TCP_NUM_SACKS];
	struct tcp_sack_block *cache;
	struct sk_buff *skb;
	int num_sacks = min(TCP_NUM_SACKS, (ptr[1] - TCPOLEN_SACK_BASE) >> 3);
	int used_sacks;
	bool found_dup_sack;
	int i, j;
	int first_sack_index;

	state->flag = 0;
	state->reord = tp->snd_nxt;

	if (!tp->sacked_out)
		tp->highest_sack = skb_rb_first(&sk->tcp_rtx_queue);

	found_dup_sack = tcp_check_dsack(sk, ack_skb, sp_wire, num_sacks, prior_snd_una, state);

	/* Older than a window: a stale ACK, not news. */
	if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
		return 0;
	if (!tp->packets_out)
		goto out;

	used_sacks = 0;
	first_sack_index = 0;
	for (i = 0; i < num_sacks; i++) {
		const bool dup_sack = !i && found_dup_sack;

		sp[used_sacks].start_seq = get_unaligned_be32(&sp_wire[i].start_seq);
		sp[used_sacks].end_seq = get_unaligned_be32(&sp_wire[i].end_seq);

		if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
			int mib_idx;

			if (dup_sack) {
				mib_idx = !tp->undo_marker ? KORVU_MIB_TCPDSACKIGNOREDNOUNDO : KORVU_MIB_TCPDSACKIGNOREDOLD;
			} else {
				/* A block the cumulative part already passed is
				 * no fault of the peer's. */
				if ((TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una) &&
				    !after(sp[used_sacks].end_seq, tp->snd_una))
					continue;
				mib_idx = KORVU_MIB_TCPSACKDISCARD;
			}
			NET_INC_STATS(sock_net(sk), mib_idx);
			if (i == 0)
				first_sack_index = -1;
			continue;
		}

		/* Ignore what the cumulative part covers. */
		if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
			if (i == 0)
				first_sack_index = -1;
			continue;
		}
		used_sacks++;
	}

	/* Ascending by start. */
	for (i = used_sacks - 1; i > 0; i--) {
		for (j = 0; j < i; j++) {
			if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
				struct tcp_sack_block tmpb = sp[j];
				sp[j] = sp[j + 1];
				sp[j + 1] = tmpb;
				if (j == first_sack_index)
					first_sack_index = j + 1;
			}
		}
	}

	state->mss_now = tcp_current_mss(sk);
	skb = nullptr;
	i = 0;

	if (!tp->sacked_out) {
		/* Nothing SACKed before: the cache tells nothing. */
		cache = tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
	} else {
		cache = tp->recv_sack_cache;
		while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
			cache++;
	}

	while (i < used_sacks) {
		u32 start_seq = sp[i].start_seq;
		u32 end_seq = sp[i].end_seq;
		const bool dup_sack = (found_dup_sack && (i == first_sack_index));
		struct tcp_sack_block *next_dup = nullptr;

		if (found_dup_sack && ((i + 1) == first_sack_index))
			next_dup = &sp[i + 1];

		/* Cached blocks wholly before this one. */
		while (tcp_sack_cache_ok(tp, cache) && !before(start_seq, cache->end_seq))
			cache++;

		if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
			/* The head before the cached part. */
			if (before(start_seq, cache->start_seq)) {
				skb = tcp_sacktag_skip(skb, sk, start_seq);
				skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, cache->start_seq, dup_sack);
			}
			/* The rest lies within the cached block. */
			if (!after(end_seq, cache->end_seq))
				goto advance_sp;

			skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, state, cache->end_seq);

			/* From the highest SACKed buffer on. */
			if (tcp_highest_sack_seq(tp) == cache->end_seq) {
				skb = tp->highest_sack;
				if (!skb)
					break;
				cache++;
				goto walk;
			}
			skb = tcp_sacktag_skip(skb, sk, cache->end_seq);
			/* Check the same block against the next cached one. */
			cache++;
			continue;
		}

		if (!before(start_seq, tcp_highest_sack_seq(tp))) {
			skb = tp->highest_sack;
			if (!skb)
				break;
		}
		skb = tcp_sacktag_skip(skb, sk, start_seq);

walk:
		skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);

advance_sp:
		i++;
	}

	/* Remember the blocks, right-aligned, for the next ACK. */
	for (i = 0; i < (int)ARRAY_SIZE(tp->recv_sack_cache) - used_sacks; i++) {
		tp->recv_sack_cache[i].start_seq = 0;
		tp->recv_sack_cache[i].end_seq = 0;
	}
	for (j = 0; j < used_sacks; j++)
		tp->recv_sack_cache[i++] = sp[j];

	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker)
		tcp_check_sack_reordering(sk, state->reord, 0);
out:
	return state->flag;
}

} // extern "C"
