/* Until TCP's engine (state machine, time-wait hand-over and option side
 * effects): what closing and the socket options call of it. State
 * changes, the write-queue purge, the time-wait hand-over and the
 * per-socket settings are whole. Weak, so each owner's own version takes
 * over when linked beside. */
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

extern "C" {

/* The FIN rides on the last unsent buffer, or on a buffer of its own. */




__weak void tcp_write_queue_purge(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		/* A send buffer's time-sorted link starts out initialised, in
		 * the words of the route and destructor. */
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		kfree_skb(skb);
	}
	while ((skb = skb_rb_first(&sk->tcp_rtx_queue)) != nullptr) {
		/* The time-sorted link shares its words with the route and
		 * destructor slots, which a queued buffer leaves empty. */
		list_del(&skb->tcp_tsorted_anchor);
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		rb_erase(&skb->rbnode, &sk->tcp_rtx_queue);
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		kfree_skb(skb);
	}
	sk_mem_reclaim(sk);
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);
	tp->highest_sack = nullptr;
	tp->packets_out = 0;
	inet_csk(sk)->icsk_backoff = 0;
}

__weak int tcp_sock_set_keepidle_locked(struct sock *sk, int val)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (val < 1 || val > MAX_TCP_KEEPIDLE)
		return -EINVAL;
	WRITE_ONCE(tp->keepalive_time, (unsigned int)val * HZ);
	if (sock_flag(sk, SOCK_KEEPOPEN) &&
	    !((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))) {
		u32 now = (u32)jiffies;
		u32 idle = min(now - inet_csk(sk)->icsk_ack.lrcvtime, now - tp->rcv_tstamp);
		u32 left = tp->keepalive_time > idle ? tp->keepalive_time - idle : 0;

		inet_csk_reset_keepalive_timer(sk, left);
	}
	return 0;
}

__weak int tcp_set_window_clamp(struct sock *sk, int val)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!val) {
		if (sk->sk_state != TCP_CLOSE)
			return -EINVAL;
		WRITE_ONCE(tp->window_clamp, 0);
		return 0;
	}
	u32 old = tp->window_clamp;
	u32 clamp = max((u32)val, (u32)SOCK_MIN_RCVBUF / 2);
	WRITE_ONCE(tp->window_clamp, clamp);
	if (clamp == old)
		return 0;
	if (clamp < old) {
		/* Reserved memory still covers what its unused part holds. */
		u32 keep = clamp;
		int unused = sk_unused_reserved_mem(sk);
		if (unused > 0 && (u32)tcp_win_from_space(sk, unused) > keep)
			keep = (u32)tcp_win_from_space(sk, unused);
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, keep);
	} else {
		u32 grown = min(tp->rcv_wnd, clamp);
		tp->rcv_ssthresh = max(grown, tp->rcv_ssthresh);
	}
	return 0;
}

/* Nothing is mapped: without received page fragments the whole length
 * is left to an ordinary read. */
__weak int tcp_zerocopy_receive(struct sock *sk, struct tcp_zerocopy_receive *zc,
				struct scm_timestamping_internal *tss)
{
	(void)tss;
	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	zc->recv_skip_hint = zc->length;
	zc->length = 0;
	zc->inq = 0;
	return 0;
}

} // extern "C"

/* Until TCP's timer dispatch: a SYN-ACK time-out is only counted. */
extern "C" {

__weak void tcp_syn_ack_timeout(const struct request_sock *req)
{
	__NET_INC_STATS(sock_net(req->rsk_listener), KORVU_MIB_TCPTIMEOUTS);
}

} // extern "C"

/* Until TCP's keep-alive timer dispatch: keep-alive arms and stops the
 * timer. */
extern "C" {

__weak void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN)) {
		const struct tcp_sock *tp = tcp_sk(sk);
		u32 when = tp->keepalive_time ? tp->keepalive_time
					      : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
		inet_csk_reset_keepalive_timer(sk, when);
	} else if (!val) {
		inet_csk_delete_keepalive_timer(sk);
	}
}

} // extern "C"
