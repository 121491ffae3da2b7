/* TCP's retransmission of one queued buffer and the splitting of queued
 * buffers at a byte boundary. A buffer lives in the write queue (a list,
 * not yet sent) or in the retransmission tree (sent, ordered by sequence,
 * and on the time-sorted list); the socket's packet counters count the
 * tree's segments, so every change of a buffer's segment count goes
 * through tcp_adjust_pcount. The caller owns the socket. */
#include <korvu/inet_common.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <trace/events/tcp.h>

struct tracepoint __tracepoint_tcp_retransmit_skb = TRACEPOINT_INIT(tcp_retransmit_skb);

namespace {

/* Transmit-timestamp requests a buffer may carry. */
constexpr u8 TCP_TX_TSTAMP_FLAGS = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_HW_TSTAMP_USE_CYCLES | SKBTX_SCHED_TSTAMP;

/* A limit on the queued memory a split may add to: two true sizes of a
 * 64 KiB buffer beyond the send buffer. */
constexpr long TCP_FRAG_SLACK = 2 * (long)SKB_TRUESIZE(GSO_LEGACY_MAX_SIZE);

u32 tcp_wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }

void tcp_verify_left_out(const struct tcp_sock *tp) { WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out); }

} // namespace

/* The previous transmission of a fast-clone pair has not left this host
 * while its clone is still referenced and owned by the socket. */
bool skb_fclone_busy(const struct sock *sk, const struct sk_buff *skb)
{
	const struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

	return skb->fclone == SKB_FCLONE_ORIG && refcount_read(&fclones->fclone_ref) > 1 &&
	       READ_ONCE(fclones->skb2.sk) == sk;
}

bool skb_still_in_host_queue(struct sock *sk, const struct sk_buff *skb)
{
	if (unlikely(skb_fclone_busy(sk, skb))) {
		/* The completion side either sees the flag or lets this side
		 * see the clone gone. */
		set_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
		smp_mb();
		if (skb_fclone_busy(sk, skb)) {
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
			return true;
		}
	}
	return false;
}

namespace {

void tcp_insert_write_queue_after(struct sk_buff *skb, struct sk_buff *buff, struct sock *sk,
				  enum tcp_queue tcp_queue)
{
	if (tcp_queue == TCP_FRAG_IN_WRITE_QUEUE)
		__skb_queue_after(&sk->sk_write_queue, skb, buff);
	else
		tcp_rbtree_insert(&sk->tcp_rtx_queue, buff);
}

/* Merges the buffer after skb into it; false when it cannot. */
bool tcp_collapse_retrans(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *next_skb = skb_rb_next(skb);
	const int next_skb_size = (int)next_skb->len;

	BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next_skb) != 1);
	if (next_skb_size && !tcp_skb_shift(skb, next_skb, 1, next_skb_size))
		return false;
	if (next_skb == tp->highest_sack)
		tp->highest_sack = skb;

	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
	/* PSH and FIN move over with the data. */
	TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
	TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next_skb)->sacked & TCPCB_EVER_RETRANS;
	TCP_SKB_CB(skb)->eor = TCP_SKB_CB(next_skb)->eor;

	tp->lost_skb_hint = nullptr;
	if (tp->retransmit_skb_hint == next_skb)
		tp->retransmit_skb_hint = skb;
	tcp_adjust_pcount(sk, next_skb, tcp_skb_pcount(next_skb));
	tcp_skb_collapse_tstamp(skb, next_skb);
	tcp_rtx_queue_unlink_and_free(next_skb, sk);
	return true;
}

bool tcp_can_collapse(const struct sk_buff *skb)
{
	if (tcp_skb_pcount(skb) > 1 || skb_cloned(skb) || !skb_frags_readable(skb))
		return false;
	return !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

/* Small buffers following a retransmitted one go with it, within space
 * and the peer's window. */
void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool first = true;

	if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retrans_collapse))
		return;
	if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN)
		return;

	for (struct sk_buff *skb = to, *tmp; skb; skb = tmp) {
		tmp = skb_rb_next(skb);
		if (!tcp_can_collapse(skb))
			break;
		if (!first && !tcp_skb_can_collapse(to, skb))
			break;
		space -= (int)skb->len;
		if (first) {
			first = false;
			continue;
		}
		if (space < 0)
			break;
		if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
			break;
		if (!tcp_collapse_retrans(sk, to))
			break;
	}
}

void trim_frag_release(struct sk_buff *skb, const skb_frag_t *frag)
{
	const netmem_ref netmem = frag->netmem;

	/* Managed references belong to their owner. */
	if (skb_zcopy_managed(skb))
		return;
	if (skb->pp_recycle && napi_pp_put_page(netmem))
		return;
	if (!netmem_is_net_iov(netmem))
		put_page(netmem_to_page(netmem));
}

} // namespace

extern "C" {

void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u8 sacked = TCP_SKB_CB(skb)->sacked;

	tp->packets_out -= (u32)decr;
	if (sacked & TCPCB_SACKED_ACKED)
		tp->sacked_out -= (u32)decr;
	if (sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_out -= (u32)decr;
	if (sacked & TCPCB_LOST)
		tp->lost_out -= (u32)decr;

	/* Without SACK the duplicate-ACK count stands in for sacked_out. */
	if (!tp->rx_opt.sack_ok && decr > 0)
		tp->sacked_out -= min(tp->sacked_out, (u32)decr);

	if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    (sacked & TCPCB_SACKED_ACKED))
		tp->lost_cnt_hint -= decr;

	tcp_verify_left_out(tp);
}

void tcp_fragment_tstamp(struct sk_buff *skb, struct sk_buff *skb2)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	if (unlikely((shinfo->tx_flags & TCP_TX_TSTAMP_FLAGS) || TCP_SKB_CB(skb)->txstamp_ack) &&
	    !before(shinfo->tskey, TCP_SKB_CB(skb2)->seq)) {
		struct skb_shared_info *shinfo2 = skb_shinfo(skb2);
		const u8 tsflags = shinfo->tx_flags & TCP_TX_TSTAMP_FLAGS;

		shinfo->tx_flags &= (u8)~tsflags;
		shinfo2->tx_flags |= tsflags;
		const u32 key = shinfo->tskey;
		shinfo->tskey = shinfo2->tskey;
		shinfo2->tskey = key;
		TCP_SKB_CB(skb2)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
		TCP_SKB_CB(skb)->txstamp_ack = 0;
	}
}

int tcp_fragment(struct sock *sk, enum tcp_queue tcp_queue, struct sk_buff *skb, u32 len, unsigned int mss_now,
		 gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (WARN_ON(len > skb->len))
		return -EINVAL;

	/* A split deep inside a huge queue would only grow it further. */
	const long limit = (long)READ_ONCE(sk->sk_sndbuf) + TCP_FRAG_SLACK;
	if (unlikely((sk->sk_wmem_queued >> 1) > limit && tcp_queue != TCP_FRAG_IN_WRITE_QUEUE &&
		     skb != tcp_rtx_queue_head(sk) && skb != tcp_rtx_queue_tail(sk))) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPWQUEUETOOBIG);
		return -ENOMEM;
	}

	if (skb_unclone_keeptruesize(skb, gfp))
		return -ENOMEM;

	int nsize = (int)skb_headlen(skb) - (int)len;
	if (nsize < 0)
		nsize = 0;
	struct sk_buff *buff = tcp_stream_alloc_skb(sk, nsize, gfp, true);
	if (!buff)
		return -ENOMEM;
	buff->decrypted = skb->decrypted;
	/* Until Multipath TCP: no buffer carries a mapping extension. */

	sk_wmem_queued_add(sk, (int)buff->truesize);
	sk_mem_charge(sk, (int)buff->truesize);
	const unsigned int nlen = skb->len - len;
	buff->truesize += nlen;
	skb->truesize -= nlen;

	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;

	/* PSH and FIN belong to the end of the data. */
	const u8 flags = TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(skb)->tcp_flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
	TCP_SKB_CB(buff)->tcp_flags = flags;
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
	TCP_SKB_CB(buff)->eor = TCP_SKB_CB(skb)->eor;
	TCP_SKB_CB(skb)->eor = 0;

	skb_split(skb, buff, len);

	buff->skb_mstamp_ns = skb->skb_mstamp_ns;
	buff->tstamp_type = skb->skb_mstamp_ns ? SKB_CLOCK_MONOTONIC : SKB_CLOCK_REALTIME;
	tcp_fragment_tstamp(skb, buff);

	const int old_factor = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(skb, mss_now);
	tcp_set_skb_tso_segs(buff, mss_now);
	TCP_SKB_CB(buff)->tx = TCP_SKB_CB(skb)->tx;

	/* Already sent: the counters counted the old segment count. */
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		const int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
	}

	/* The new buffer's header area is its own. */
	buff->nohdr = 1;
	atomic_set(&skb_shinfo(buff)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
	tcp_insert_write_queue_after(skb, buff, sk, tcp_queue);
	if (tcp_queue == TCP_FRAG_IN_RTX_QUEUE)
		list_add(&buff->tcp_tsorted_anchor, &skb->tcp_tsorted_anchor);
	return 0;
}

int __pskb_trim_head(struct sk_buff *skb, int len)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int eat = len, k = 0;

	WARN_ON_ONCE(skb_headlen(skb));
	for (int i = 0; i < shinfo->nr_frags; i++) {
		const int size = (int)skb_frag_size(&shinfo->frags[i]);
		if (size <= eat) {
			trim_frag_release(skb, &shinfo->frags[i]);
			eat -= size;
			continue;
		}
		shinfo->frags[k] = shinfo->frags[i];
		if (eat) {
			skb_frag_off_add(&shinfo->frags[k], eat);
			skb_frag_size_sub(&shinfo->frags[k], eat);
			eat = 0;
		}
		k++;
	}
	shinfo->nr_frags = (u8)k;
	skb->data_len -= (unsigned int)len;
	skb->len = skb->data_len;
	return len;
}

void sk_forced_mem_schedule(struct sock *sk, int size)
{
	const int delta = size - sk->sk_forward_alloc;

	if (delta <= 0)
		return;
	const int amt = sk_mem_pages(delta);
	sk_forward_alloc_add(sk, amt << SK_MEM_QUANTUM_SHIFT);
	if (!sk_has_account(sk))
		return;
	sk_memory_allocated_add(sk, amt);
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_charge_skmem(sk->sk_memcg, (unsigned int)amt,
					(in_softirq() ? GFP_ATOMIC : GFP_KERNEL) | __GFP_NOFAIL);
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	/* A retransmission ends any MTU probe in flight. */
	if (icsk->icsk_mtup.probe_size)
		icsk->icsk_mtup.probe_size = 0;

	if (skb_still_in_host_queue(sk, skb))
		return -EBUSY;

	if (before(cb->seq, tp->snd_una)) {
		if (cb->tcp_flags & TCPHDR_SYN) {
			/* The SYN was acknowledged; only data is left. */
			cb->tcp_flags &= (u8)~TCPHDR_SYN;
			cb->seq++;
		}
		if (before(cb->seq, tp->snd_una)) {
			if (WARN_ON_ONCE(before(cb->end_seq, tp->snd_una)))
				return -EINVAL;
			if (tcp_trim_head(sk, skb, tp->snd_una - cb->seq))
				return -ENOMEM;
		}
	}

	const struct inet_connection_sock_af_ops *af = icsk->icsk_af_ops;
	if (af && af->rebuild_header ? af->rebuild_header(sk) : inet_sk_rebuild_header(sk))
		return -EHOSTUNREACH;

	const unsigned int cur_mss = tcp_current_mss(sk);
	int avail_wnd = (int)(tcp_wnd_end(tp) - cb->seq);
	if (avail_wnd <= 0) {
		/* Only the oldest segment may probe a closed window. */
		if (cb->seq != tp->snd_una)
			return -EAGAIN;
		avail_wnd = (int)cur_mss;
	}

	int len = (int)cur_mss * segs;
	if (tp->snd_up != tp->snd_una)
		len = (int)cur_mss;
	if (len > avail_wnd) {
		len = avail_wnd / (int)cur_mss * (int)cur_mss;
		if (!len)
			len = avail_wnd;
	}

	if (skb->len > (unsigned int)len) {
		if (tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, (u32)len, cur_mss, GFP_ATOMIC))
			return -ENOMEM;
	} else {
		if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
			return -ENOMEM;
		int diff = tcp_skb_pcount(skb);
		tcp_set_skb_tso_segs(skb, cur_mss);
		diff -= tcp_skb_pcount(skb);
		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
		avail_wnd = min(avail_wnd, (int)cur_mss);
		if (skb->len < (unsigned int)avail_wnd)
			tcp_retrans_try_collapse(sk, skb, avail_wnd);
	}

	/* A peer that dropped an ECN-setup SYN gets a plain one. */
	if ((cb->tcp_flags & (TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR) &&
	    READ_ONCE(net->ipv4.sysctl_tcp_ecn_fallback))
		cb->tcp_flags &= (u8)~(TCPHDR_ECE | TCPHDR_CWR);

	segs = tcp_skb_pcount(skb);
	TCP_ADD_STATS(net, TCP_MIB_RETRANSSEGS, segs);
	if (cb->tcp_flags & TCPHDR_SYN)
		NET_INC_STATS(net, KORVU_MIB_TCPSYNRETRANS);
	tp->total_retrans += (u32)segs;
	tp->bytes_retrans += skb->len;

	int err;
	if (unlikely(skb_headroom(skb) >= 0xFFFF)) {
		/* The header offset would not fit: send a private copy with
		 * ordinary headroom. */
		struct list_head saved = skb->tcp_tsorted_anchor;
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		struct sk_buff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, false);
		skb->tcp_tsorted_anchor = saved;
		if (nskb) {
			nskb->dev = nullptr;
			err = tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC);
		} else {
			err = -ENOBUFS;
		}
		if (!err) {
			/* The copy left now; the queued buffer records it. */
			skb->skb_mstamp_ns = tp->tcp_wstamp_ns;
			skb->tstamp_type = SKB_CLOCK_MONOTONIC;
			tcp_update_skb_after_send(sk, skb, tp->tcp_wstamp_ns);
			tcp_rate_skb_sent(sk, skb);
		}
	} else {
		err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	}

	/* Until cgroup BPF: no sock-ops program can ask for retransmission
	 * callbacks. */
	if (likely(!err))
		trace_tcp_retransmit_skb(sk, skb);
	else if (err != -EBUSY)
		NET_ADD_STATS(net, KORVU_MIB_TCPRETRANSFAIL, segs);
	cb->sacked |= TCPCB_EVER_RETRANS;
	return err;
}

} // extern "C"
