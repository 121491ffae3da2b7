/* Until TCP: no TCP socket exists, so nothing reaches these; TCP's
 * connection socket holds the real request queue, fast-open marks and
 * sequence numbers. */
#include <korvu/dst.h>
#include <korvu/inet_common.h>
#include <korvu/inet_hashtables.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/tcp.h>

extern "C" {

struct request_sock_queue *reqsk_listener_queue(struct sock *listener)
{
	WARN_ONCE(1, "fast-open request without TCP\n");
	static struct request_sock_queue none;
	(void)listener;
	return &none;
}

void tcp_clear_fastopen_rsk(struct sock *child) { (void)child; }

void tcp_rsk_clear_tfo_listener(struct request_sock *req) { (void)req; }

u32 tcp_tskey_start(const struct sock *sk, bool next_seq)
{
	(void)sk;
	(void)next_seq;
	return 0;
}

} // extern "C"

/* Until TCP's timers: no TCP socket is ever created from user space, so
 * a new socket's retransmission, delayed-acknowledgement and keepalive
 * timers have no handlers to run; they are set up idle. */
extern "C" void tcp_init_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	timer_setup(&icsk->icsk_retransmit_timer, nullptr, 0);
	timer_setup(&icsk->icsk_delack_timer, nullptr, 0);
}

/* Until TCP's output path: the segment size is the cached one, since no
 * segment is ever built. */
extern "C" unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	(void)pmtu;
	return tcp_sk(sk)->mss_cache;
}

/* Until TCP's receive path: the receive segment size is the largest
 * payload seen, at most the segment size this side advertises. */
extern "C" void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int len = skb->len;

	if (len > tcp_sk(sk)->advmss)
		len = tcp_sk(sk)->advmss;
	if (len > icsk->icsk_ack.rcv_mss)
		icsk->icsk_ack.rcv_mss = (u16)len;
}

/* Until TCP's connection set-up: it owns the initial window; this is its
 * whole rule, the route's initial-window metric or 10, within the clamp. */
extern "C" u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;

	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return min(cwnd, tp->snd_cwnd_clamp);
}

/* Until TCP's state machine, close and time-wait sides: the state change
 * without its BPF callback, the end of a connection without fast-open or
 * pacing state to clean up, time-wait as a plain end (no time-wait socket
 * keeps the four-tuple), and the write queue's purge over both queues.
 * Weak, so the owners' versions take over when linked beside. */
extern "C" {

__weak void tcp_set_state(struct sock *sk, int state)
{
	int oldstate = sk->sk_state;
	struct net *net = sock_net(sk);

	if (state == TCP_ESTABLISHED) {
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
	} else if (state == TCP_CLOSE_WAIT && oldstate == TCP_SYN_RECV) {
		TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
	} else {
		if (state == TCP_CLOSE && (oldstate == TCP_ESTABLISHED || oldstate == TCP_CLOSE_WAIT))
			TCP_INC_STATS(net, TCP_MIB_ESTABRESETS);
		if (state != TCP_CLOSE_WAIT && (oldstate == TCP_ESTABLISHED || oldstate == TCP_CLOSE_WAIT))
			TCP_ADD_STATS(net, TCP_MIB_CURRESTAB, -1);
	}
	if (state == TCP_CLOSE) {
		if (sk->sk_prot->unhash)
			sk->sk_prot->unhash(sk);
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
	}
	inet_sk_state_store(sk, state);
}

__weak void tcp_done(struct sock *sk)
{
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		TCP_INC_STATS(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

__weak void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)state;
	(void)timeo;
	tcp_done(sk);
}

__weak void tcp_write_queue_purge(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		__kfree_skb(skb);
	}
	while ((skb = skb_rb_first(&sk->tcp_rtx_queue)) != nullptr) {
		rb_erase(&skb->rbnode, &sk->tcp_rtx_queue);
		if (skb->tcp_tsorted_anchor.next)
			list_del(&skb->tcp_tsorted_anchor);
		/* The link shares its words with the route and destructor. */
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		__kfree_skb(skb);
	}
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);
	tp->highest_sack = nullptr;
	tp->packets_out = 0;
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->sacked_out = 0;
	tp->undo_marker = 0;
	tp->retransmit_skb_hint = nullptr;
	tp->lost_skb_hint = nullptr;
	inet_csk(sk)->icsk_backoff = 0;
}

} // extern "C"

/* Until TCP's receive call: the receive buffer keeps the size it was
 * given; no auto-tuning follows the reader. Weak, so the owner's version
 * takes over when linked beside. */
extern "C" __weak void tcp_rcv_space_adjust(struct sock *sk) { (void)sk; }
