/* Reading a TCP socket's receive queue outside the receive call: the
 * actor-driven reader of splicing and in-kernel consumers, the ACK that
 * tells the peer a consumed buffer reopened the window, the queue sizes of
 * the ioctl call and the readable-bytes hint, and two checks of the
 * zero-copy paths.
 *
 * The receive queue runs from copied_seq (the next byte the reader takes)
 * to rcv_nxt; a buffer stays queued until every byte of it was read. A
 * read actor may drop and retake the socket lock, during which the queue
 * can be collapsed under the reader: after every actor call the buffer is
 * looked up again by sequence number, never kept by pointer. */
#include <korvu/mm.h>
#include <korvu/page-flags.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/socket.h>

namespace {

constexpr int TCPF_SYN_SENT = 1 << TCP_SYN_SENT;
constexpr int TCPF_SYN_RECV = 1 << TCP_SYN_RECV;

inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

	return win < 0 ? 0 : (u32)win;
}

/* Unacknowledged or unsent bytes; none while the handshake runs. */
int tcp_outq(const struct sock *sk, u32 from)
{
	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		return 0;
	return (int)(READ_ONCE(tcp_sk(sk)->write_seq) - from);
}

} // namespace

extern "C" {

/* Frees a buffer read to its end. Its receive charge is returned here,
 * on the socket's own processor; the free itself may be left to the
 * processor that allocated the buffer. */
void tcp_eat_recv_skb(struct sock *sk, struct sk_buff *skb)
{
	__skb_unlink(skb, &sk->sk_receive_queue);
	if (skb->destructor == sock_rfree) {
		sock_rfree(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
		skb_attempt_defer_free(skb);
		return;
	}
	__kfree_skb(skb);
}

/* The readable bytes: up to an out-of-line urgent byte, and without the
 * peer's FIN. Caller holds the socket. */
int tcp_inq(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		return 0;
	if ((tp->urg_data & TCP_URG_VALID) && !sock_flag(sk, SOCK_URGINLINE) && !before(tp->urg_seq, tp->copied_seq) &&
	    before(tp->urg_seq, tp->rcv_nxt))
		return (int)(tp->urg_seq - tp->copied_seq);
	int answ = (int)(tp->rcv_nxt - tp->copied_seq);
	if (answ && sock_flag(sk, SOCK_DONE))
		answ--;
	return answ;
}

struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
	struct sk_buff *skb;

	while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
		u32 offset = seq - TCP_SKB_CB(skb)->seq;
		if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
			pr_err_once("TCP: %s: found a SYN, please report !\n", __func__);
			offset--;
		}
		if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
			*off = offset;
			return skb;
		}
		/* Read to its end while the lock was released: collapsing
		 * split it. */
		tcp_eat_recv_skb(sk, skb);
	}
	return nullptr;
}

int __tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor, bool noack, u32 *copied_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = *copied_seq;
	struct sk_buff *skb;
	int copied = 0;
	u32 offset;

	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;

	while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;

			/* Reading stops at the urgent mark. */
			if (unlikely(tp->urg_data)) {
				u32 urg_offset = tp->urg_seq - seq;
				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			int used = recv_actor(desc, skb, offset, len);
			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			}
			if (WARN_ON_ONCE((size_t)used > len))
				used = (int)len;
			seq += (u32)used;
			copied += used;
			offset += (u32)used;

			skb = tcp_recv_skb(sk, seq - 1, &offset);
			if (!skb)
				break;
			/* Data merged into it meanwhile: go on reading it. */
			if (offset + 1 != skb->len)
				continue;
		}
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
			tcp_eat_recv_skb(sk, skb);
			++seq;
			break;
		}
		tcp_eat_recv_skb(sk, skb);
		if (!desc->count)
			break;
		WRITE_ONCE(*copied_seq, seq);
	}
	WRITE_ONCE(*copied_seq, seq);

	if (noack)
		return copied;

	tcp_rcv_space_adjust(sk);
	if (copied > 0) {
		/* Frees the buffer read to its end, so the check below sees
		 * the queue as the reader left it. */
		tcp_recv_skb(sk, seq, &offset);
		tcp_cleanup_rbuf(sk, copied);
	}
	return copied;
}

int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
	return __tcp_read_sock(sk, desc, recv_actor, false, &tcp_sk(sk)->copied_seq);
}

int tcp_read_sock_noack(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor, bool noack,
			u32 *copied_seq)
{
	return __tcp_read_sock(sk, desc, recv_actor, noack, copied_seq);
}

void __tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	bool time_to_ack = false;

	if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
		bool pingpong = icsk->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
		/* More than a segment unacknowledged, or a pushed segment
		 * that the reader has now taken whole. */
		if (tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
		    (copied > 0 &&
		     ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
		      ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !pingpong)) &&
		     !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}

	/* Reading may have reopened a window the peer sees as nearly shut:
	 * tell it once the window would at least double. */
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		u32 rcv_window_now = tcp_receive_window(tp);
		if (2 * rcv_window_now <= tp->window_clamp) {
			u32 new_window = __tcp_select_window(sk);
			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_ack(sk);
}

void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
	struct tcp_sock *tp = tcp_sk(sk);

	WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq), "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n",
	     tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
	__tcp_cleanup_rbuf(sk, copied);
}

int tcp_ioctl(struct sock *sk, int cmd, int *karg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int answ;

	switch (cmd) {
	case SIOCINQ: {
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		bool slow = lock_sock_fast(sk);
		answ = tcp_inq(sk);
		unlock_sock_fast(sk, slow);
		break;
	}
	case SIOCATMARK:
		answ = READ_ONCE(tp->urg_data) && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->copied_seq);
		break;
	case SIOCOUTQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		answ = tcp_outq(sk, READ_ONCE(tp->snd_una));
		break;
	case SIOCOUTQNSD:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		answ = tcp_outq(sk, READ_ONCE(tp->snd_nxt));
		break;
	default:
		return -ENOIOCTLCMD;
	}
	*karg = answ;
	return 0;
}

int tcp_inq_hint(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 copied_seq = READ_ONCE(tp->copied_seq);
	u32 rcv_nxt = READ_ONCE(tp->rcv_nxt);
	int inq = (int)(rcv_nxt - copied_seq);

	/* A reader moved copied_seq between the two reads. */
	if (unlikely(inq < 0 || copied_seq != READ_ONCE(tp->copied_seq))) {
		lock_sock(sk);
		inq = (int)(tp->rcv_nxt - tp->copied_seq);
		release_sock(sk);
	}
	/* The end of the stream is something to read too. */
	if (inq == 0 && sock_flag(sk, SOCK_DONE))
		inq = 1;
	return inq;
}

bool can_map_frag(const skb_frag_t *frag)
{
	struct page *page = skb_frag_page(frag);

	/* Device memory has no host page to map. */
	if (!page)
		return false;
	return !PageCompound(page) && !page->mapping;
}

int tcp_downgrade_zcopy_pure(struct sock *sk, struct sk_buff *skb)
{
	if (unlikely(skb_zcopy_pure(skb))) {
		u32 extra = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));

		if (!sk_wmem_schedule(sk, (int)extra))
			return -ENOMEM;
		sk_mem_charge(sk, (int)extra);
		skb_shinfo(skb)->flags &= ~SKBFL_PURE_ZEROCOPY;
	}
	return 0;
}

} // extern "C"
