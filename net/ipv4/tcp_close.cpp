/* Ending a TCP connection from this side: the close of the last file
 * reference (an orderly FIN, a reset when unread data is thrown away, or
 * silent destruction), the disconnect that makes a socket reusable, the
 * forced abort, the last step every finished connection takes, and the
 * orphan and memory limits an orphan must stay within.
 *
 * __tcp_close runs with the socket lock owned; its second half (orphaning
 * and the final decisions) runs with bottom halves off and the socket's
 * spin lock held, so input on other processors either went through the
 * backlog first or finds a dead socket.
 */
#include <korvu/atomic.h>
#include <korvu/bpf.h>
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

constexpr u8 TCP_ACTION_FIN = 0x80;
constexpr u8 TCP_STATE_MASK = 0x0f;

/* What close does in each state, indexed by it: the next state, and
 * whether a FIN goes out. */
constexpr u8 new_state[TCP_MAX_STATES] = {
	TCP_CLOSE,                      /* no state */
	TCP_FIN_WAIT1 | TCP_ACTION_FIN, /* TCP_ESTABLISHED */
	TCP_CLOSE,                      /* TCP_SYN_SENT */
	TCP_FIN_WAIT1 | TCP_ACTION_FIN, /* TCP_SYN_RECV */
	TCP_FIN_WAIT1,                  /* TCP_FIN_WAIT1 */
	TCP_FIN_WAIT2,                  /* TCP_FIN_WAIT2 */
	TCP_CLOSE,                      /* TCP_TIME_WAIT */
	TCP_CLOSE,                      /* TCP_CLOSE */
	TCP_LAST_ACK | TCP_ACTION_FIN,  /* TCP_CLOSE_WAIT */
	TCP_LAST_ACK,                   /* TCP_LAST_ACK */
	TCP_CLOSE,                      /* TCP_LISTEN */
	TCP_CLOSING,                    /* TCP_CLOSING */
	TCP_CLOSE,                      /* TCP_NEW_SYN_RECV */
	TCP_CLOSE,                      /* TCP_BOUND_INACTIVE */
};
static_assert(new_state[TCP_ESTABLISHED] == 0x84 && new_state[TCP_SYN_RECV] == 0x84 &&
	      new_state[TCP_CLOSE_WAIT] == 0x89 && new_state[TCP_CLOSING] == 0x0b && new_state[TCP_LISTEN] == 0x07 &&
	      new_state[TCP_NEW_SYN_RECV] == 0x07 && TCP_MAX_STATES == 14);

} // namespace

extern "C" {

/* Moves by the table; true when a FIN is due. */
bool tcp_close_state(struct sock *sk)
{
	int next = new_state[sk->sk_state];
	int ns = next & TCP_STATE_MASK;

	tcp_set_state(sk, ns);
	return next & TCP_ACTION_FIN;
}

/* The FIN-WAIT-2 lifetime of an orphan: its own, or the namespace's,
 * and never under three and a half RTOs. */
int tcp_fin_time(const struct sock *sk)
{
	int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2
					      : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout);
	const int rto = (int)inet_csk(sk)->icsk_rto;

	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}

/* A pending hrtimer held one socket reference. */
void tcp_stop_hrtimer(struct sock *sk, struct hrtimer *timer)
{
	if (hrtimer_try_to_cancel(timer) == 1)
		__sock_put(sk);
}

void tcp_clear_xmit_timers(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_stop_hrtimer(sk, &tp->pacing_timer);
	tcp_stop_hrtimer(sk, &tp->compressed_ack_timer);
	inet_csk_clear_xmit_timers(sk);
}

} // extern "C"

namespace {

void tcp_remove_fastopen_rsk(struct sock *sk)
{
	struct request_sock *req = rcu_dereference_protected(tcp_sk(sk)->fastopen_rsk, true);

	if (req)
		reqsk_fastopen_remove(sk, req, false);
}

bool tcp_need_reset(int state) { return (1 << state) & TCP_RESET_STATES; }

} // namespace

extern "C" {

unsigned long tcp_memory_pressure;

void tcp_enter_memory_pressure(struct sock *sk)
{
	unsigned long val;

	if (READ_ONCE(tcp_memory_pressure))
		return;
	val = jiffies;
	if (!val)
		val--;
	if (!cmpxchg(&tcp_memory_pressure, 0UL, val))
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMEMORYPRESSURES);
}

bool tcp_check_oom(const struct sock *sk, int shift)
{
	int orphans = READ_ONCE(tcp_orphan_cache);
	bool too_many_orphans = (orphans << shift) > READ_ONCE(sysctl_tcp_max_orphans);
	bool out_of_socket_memory = false;

	if (READ_ONCE(sk->sk_wmem_queued) > SOCK_MIN_SNDBUF) {
		long allocated = sk_memory_allocated(sk);

		if (allocated < 0)
			allocated = 0;
		out_of_socket_memory = allocated > sk_prot_mem_limits(sk, 2);
	}
	if (too_many_orphans)
		pr_info_ratelimited("TCP: too many orphaned sockets\n");
	if (out_of_socket_memory)
		pr_info_ratelimited("TCP: out of memory -- consider tuning tcp_mem\n");
	return too_many_orphans || out_of_socket_memory;
}

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
	if (tp->fastopen_req) {
		kfree(tp->fastopen_req);
		tp->fastopen_req = nullptr;
	}
}

void tcp_done(struct sock *sk)
{
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		SNMP_INC_STATS(sock_net(sk)->mib.tcp_statistics, TCP_MIB_ATTEMPTFAILS);

	tcp_set_state(sk, TCP_CLOSE);
	tcp_clear_xmit_timers(sk);
	tcp_remove_fastopen_rsk(sk);

	WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);

	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

void __tcp_close(struct sock *sk, long timeout)
{
	struct sk_buff *skb;
	bool data_was_unread = false;
	int state;

	WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);

	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}

	/* A FIN that was received and not read is no unread data. */
	while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		u32 end_seq = TCP_SKB_CB(skb)->end_seq;

		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			end_seq--;
		if (after(end_seq, tcp_sk(sk)->copied_seq))
			data_was_unread = true;
		kfree_skb(skb);
	}

	/* Reset by the peer, for instance: nothing more to say. */
	if (sk->sk_state == TCP_CLOSE)
		goto adjudge_to_death;

	if (tcp_sk(sk)->repair) {
		sk->sk_prot->disconnect(sk, 0);
	} else if (data_was_unread) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONCLOSE);
		tcp_set_state(sk, TCP_CLOSE);
		tcp_send_active_reset(sk, sk->sk_allocation, SK_RST_REASON_TCP_ABORT_ON_CLOSE);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
		sk->sk_prot->disconnect(sk, 0);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONDATA);
	} else if (tcp_close_state(sk)) {
		tcp_send_fin(sk);
	}

	sk_stream_wait_close(sk, timeout);

adjudge_to_death:
	state = sk->sk_state;
	sock_hold(sk);
	sock_orphan(sk);

	local_bh_disable();
	bh_lock_sock(sk);
	/* Segments that waited while the lock was owned see a dead socket
	 * now. */
	__release_sock(sk);

	this_cpu_inc(*sk->sk_prot->orphan_count);

	/* The backlog closed it. */
	if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
		goto out;

	if (sk->sk_state == TCP_FIN_WAIT2) {
		struct tcp_sock *tp = tcp_sk(sk);

		if (READ_ONCE(tp->linger2) < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_ABORT_ON_LINGER);
			__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONLINGER);
		} else {
			const int tmo = tcp_fin_time(sk);

			if (tmo > TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
			} else {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (sk->sk_state != TCP_CLOSE) {
		if (tcp_check_oom(sk, 0)) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_ABORT_ON_MEMORY);
			__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONMEMORY);
		} else if (!check_net(sock_net(sk))) {
			/* Nobody will answer in a namespace going away. */
			tcp_set_state(sk, TCP_CLOSE);
		}
	}

	if (sk->sk_state == TCP_CLOSE) {
		tcp_remove_fastopen_rsk(sk);
		inet_csk_destroy_sock(sk);
	}
	/* Otherwise the orphan lives on until the protocol finishes it. */

out:
	bh_unlock_sock(sk);
	local_bh_enable();
}

void tcp_close(struct sock *sk, long timeout)
{
	lock_sock(sk);
	__tcp_close(sk, timeout);
	release_sock(sk);
	if (!sk->sk_net_refcnt)
		inet_csk_clear_xmit_timers_sync(sk);
	sock_put(sk);
}

int tcp_disconnect(struct sock *sk, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int old_state = sk->sk_state;
	u32 seq;

	(void)flags;
	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);

	if (old_state == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (tp->repair) {
		WRITE_ONCE(sk->sk_err, ECONNABORTED);
	} else if (tcp_need_reset(old_state)) {
		tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_STATE);
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	} else if (tp->snd_nxt != tp->write_seq && (old_state == TCP_CLOSING || old_state == TCP_LAST_ACK)) {
		/* The peer will not see the data still queued. */
		tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_DISCONNECT_WITH_DATA);
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	} else if (old_state == TCP_SYN_SENT) {
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	}

	tcp_clear_xmit_timers(sk);
	skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
	WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
	WRITE_ONCE(tp->urg_data, 0);
	sk_set_peek_off(sk, -1);
	tcp_write_queue_purge(sk);
	tcp_fastopen_active_disable_ofo_check(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);
	tp->ooo_last_skb = nullptr;

	inet->inet_dport = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		inet_bhash2_reset_saddr(sk);

	WRITE_ONCE(sk->sk_shutdown, 0);
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt_us = 0;
	tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
	tp->rcv_rtt_last_tsecr = 0;

	/* A new connection starts past everything the old one could have
	 * had in flight; 0 is kept for "never set". */
	seq = tp->write_seq + tp->max_window + 2;
	if (!seq)
		seq = 1;
	WRITE_ONCE(tp->write_seq, seq);

	icsk->icsk_backoff = 0;
	icsk->icsk_probes_out = 0;
	icsk->icsk_probes_tstamp = 0;
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_rto_min = TCP_RTO_MIN;
	icsk->icsk_delack_max = TCP_DELACK_MAX;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
	tp->snd_cwnd_cnt = 0;
	tp->is_cwnd_limited = 0;
	tp->max_packets_out = 0;
	tp->window_clamp = 0;
	tp->delivered = 0;
	tp->delivered_ce = 0;
	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	icsk->icsk_ca_initialized = 0;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tp->is_sack_reneg = 0;
	tcp_clear_retrans(tp);
	tp->total_retrans = 0;
	memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
	icsk->icsk_ack.rcv_mss = TCP_MIN_ADVMSS;
	memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
	__sk_dst_reset(sk);
	dst_release((struct dst_entry *)xchg((void **)&sk->sk_rx_dst, (void *)nullptr));
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;
	tp->compressed_ack = 0;
	tp->segs_in = 0;
	tp->segs_out = 0;
	tp->bytes_sent = 0;
	tp->bytes_acked = 0;
	tp->bytes_received = 0;
	tp->bytes_retrans = 0;
	tp->data_segs_in = 0;
	tp->data_segs_out = 0;
	tp->duplicate_sack[0].start_seq = 0;
	tp->duplicate_sack[0].end_seq = 0;
	tp->dsack_dups = 0;
	tp->reord_seen = 0;
	tp->retrans_out = 0;
	tp->sacked_out = 0;
	tp->tlp_high_seq = 0;
	tp->last_oow_ack_time = 0;
	tp->plb_rehash = 0;
	tp->rcv_ooopack = 0;
	/* A new connection is application-limited until it sends. */
	tp->rate_app_limited = 1;
	tp->app_limited = ~0U;
	tp->rack.mstamp = 0;
	tp->rack.advanced = 0;
	tp->rack.reo_wnd_steps = 1;
	tp->rack.last_delivered = 0;
	tp->rack.reo_wnd_persist = 0;
	tp->rack.dsack_seen = 0;
	tp->syn_data_acked = 0;
	tp->rx_opt.saw_tstamp = 0;
	tp->rx_opt.dsack = 0;
	tp->rx_opt.num_sacks = 0;

	tcp_remove_fastopen_rsk(sk);
	tcp_free_fastopen_req(tp);
	inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
	tp->fastopen_client_fail = 0;

	WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);

	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
		sk->sk_frag.offset = 0;
	}
	sk_error_report(sk);
	return 0;
}

int tcp_abort(struct sock *sk, int err)
{
	int state = inet_sk_state_load(sk);

	if (state == TCP_NEW_SYN_RECV) {
		struct request_sock *req = inet_reqsk(sk);

		local_bh_disable();
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		local_bh_enable();
		return 0;
	}
	if (state == TCP_TIME_WAIT) {
		struct inet_timewait_sock *tw = inet_twsk(sk);

		refcount_inc(&tw->tw_refcnt);
		local_bh_disable();
		inet_twsk_deschedule_put(tw);
		local_bh_enable();
		return 0;
	}

	/* A BPF program runs with the lock already owned. */
	const bool locked = !has_current_bpf_ctx();
	if (locked)
		lock_sock(sk);

	if (sk->sk_state == TCP_CLOSE) {
		if (locked)
			release_sock(sk);
		return -ENOENT;
	}

	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	}

	local_bh_disable();
	bh_lock_sock(sk);
	if (tcp_need_reset(sk->sk_state))
		tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_STATE);
	tcp_done_with_error(sk, err);
	bh_unlock_sock(sk);
	local_bh_enable();
	if (locked)
		release_sock(sk);
	return 0;
}

} // extern "C"
